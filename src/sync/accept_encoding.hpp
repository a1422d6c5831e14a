// Content negotiation for replies that can be sent compressed.
#pragma once

#include <string_view>

namespace ovik::sync {

// Whether an Accept-Encoding field value (several fields joined with ", ")
// allows the content coding `coding`: its own entry decides when listed, else
// "*"; a weight of q=0 refuses, and an entry whose weight cannot be read
// counts as a refusal. An absent or empty field allows no coding at all.
bool accepts_coding(std::string_view accept_encoding, std::string_view coding);

}  // namespace ovik::sync
