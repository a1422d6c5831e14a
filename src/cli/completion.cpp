/*
 * Works out what fits the word under the cursor. complete_words walks the typed words through the
 * command tree, tracking the current subcommand, the count of positionals, an option still waiting
 * for its value, a `--` seen and whether --all-homes was typed. It then offers option names,
 * subcommand names or the values of the argument the last word fills. Values come through a
 * ValueSource; stored_values reads them from the store and the homes' session databases. complete
 * builds a tree, runs the walk and prints lines for the shell scripts that completion_script hands
 * out.
 */
#include "cli/completion.hpp"

#include "session/state_db.hpp"
#include "session/trash_manifest.hpp"
#include "store/paths.hpp"
#include "store/store.hpp"

#include <cstdio>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace ovik::cli {

namespace {

bool is_option_word(const std::string& word)
{
    // A lone '-' is not an option word here, so while walking it counts as a positional value.
    return word.size() > 1 && word.front() == '-';
}

// Hidden commands and options (an empty group) are neither shown nor completed.
bool visible(const CLI::App* app)
{
    return !app->get_group().empty();
}
bool visible(const CLI::Option* opt)
{
    return !opt->get_group().empty();
}

const CLI::App* subcommand_named(const CLI::App& app, const std::string& name)
{
    // Only visible subcommands match, so typing a hidden command's name does not descend into it.
    for (const CLI::App* sub : app.get_subcommands({}))
        if (visible(sub) && sub->check_name(name)) return sub;
    return nullptr;
}

const CLI::Option* option_named(const CLI::App& app, const std::string& name)
{
    const CLI::Option* opt = app.get_option_no_throw(name);
    // Positionals are excluded, so only a dashed name ever matches.
    return opt && !opt->get_positional() ? opt : nullptr;
}

bool takes_value(const CLI::Option* opt)
{
    // Flags have a type size of 0, and an option whose value is optional expects at least 0
    // values. Both leave the next word free, so only options that must take a value make it
    // pending.
    return opt->get_type_size() != 0 && opt->get_expected_min() > 0;
}

// The positional that the `index`-th positional value lands in; a list takes all the rest.
const CLI::Option* positional_at(const CLI::App& app, size_t index)
{
    // Positionals are taken in declaration order. For SHELL then a list FILES, index 0 gives
    // SHELL, and index 1, 2 and beyond all give FILES. Any positional declared after a list is
    // never reached.
    for (const CLI::Option* opt : app.get_options([](const CLI::Option* o) { return o->get_positional(); })) {
        if (opt->get_expected_max() > 1) return opt;
        if (index == 0) return opt;
        --index;
    }
    return nullptr;
}

struct Collector {
    // This is a reference to the caller's word, so a Collector must not outlive that string.
    const std::string& prefix;
    Completions out;

    void add(Candidate c, const std::string& value_prefix = "")
    {
        // A needs_prefix candidate appears only once something is typed past value_prefix. With
        // the word '--account=' and value_prefix '--account=', the sizes are equal, so the id is
        // skipped; with '--account=a' it is offered.
        if (c.needs_prefix && prefix.size() <= value_prefix.size()) return;
        // value_prefix rebuilds the whole word for '--opt=value', so the candidate matches what
        // the shell replaces.
        c.value = value_prefix + c.value;
        if (!c.value.starts_with(prefix)) return;
        // Duplicates keep the first entry, so an id equal to an earlier value keeps that earlier
        // description.
        for (const Candidate& seen : out.candidates)
            if (seen.value == c.value) return;
        c.needs_prefix = false;
        out.candidates.push_back(std::move(c));
    }
};

Completions values_of(ValueKind kind, const std::string& word, const ValueSource& values,
                      const std::string& value_prefix = "")
{
    Collector collector{word, {}};
    // Paths defer to the shell's own file completion, and free text gets nothing. Every other kind
    // asks the source, which may throw.
    if (kind == ValueKind::Path) {
        collector.out.files = true;
        return collector.out;
    }
    if (kind == ValueKind::Text) return collector.out;
    for (Candidate& c : values(kind)) collector.add(std::move(c), value_prefix);
    return collector.out;
}

// A command with --all-homes looks in the default home alone unless the flag is typed.
ValueKind as_typed(ValueKind kind, const CLI::App& app, bool all_homes)
{
    // For a command that has --all-homes, Session becomes SessionInDefaultHome unless the flag was
    // typed before the cursor. Commands without that option keep the kind unchanged.
    if (all_homes || !option_named(app, "--all-homes")) return kind;
    if (kind == ValueKind::Session) return ValueKind::SessionInDefaultHome;
    if (kind == ValueKind::TrashedSession) return ValueKind::TrashedSessionInDefaultHome;
    return kind;
}

}  // namespace

Completions complete_words(const Tree& tree, const std::vector<std::string>& words, const ValueSource& values)
{
    // With no words there is no word under the cursor, so nothing is offered.
    if (words.empty()) return {};
    const CLI::App* app = &tree.root;
    size_t positionals = 0;
    bool only_positionals = false;  // after "--"
    const CLI::Option* pending = nullptr;  // an option whose value comes next
    bool all_homes = false;
    // Every word but the last is walked; the last is the one being completed.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string& word = words[i];
        if (pending) {
            // bash splits "--opt=value" into "--opt", "=", "value".
            if (word != "=") pending = nullptr;
            continue;
        }
        if (only_positionals) {
            // After '--', every word counts as a positional, even one starting with '-'.
            ++positionals;
        } else if (word == "--") {
            only_positionals = true;
        } else if (is_option_word(word)) {
            if (word == "--all-homes") all_homes = true;
            // The lookup uses the name before any '=', so '--home=work' is recognised and leaves
            // nothing pending. An unknown option is skipped without being counted.
            const CLI::Option* opt = option_named(*app, word.substr(0, word.find('=')));
            if (opt && takes_value(opt) && word.find('=') == std::string::npos) pending = opt;
        } else if (const CLI::App* sub = positionals == 0 ? subcommand_named(*app, word) : nullptr) {
            app = sub;
        } else {
            ++positionals;
        }
    }

    const std::string& word = words.back();
    // Every value lookup passes through as_typed, against the final subcommand reached.
    auto kind_of = [&](const CLI::Option* opt) { return as_typed(tree.kind_of(opt), *app, all_homes); };
    // A bare '=' (bash's split of '--opt=') means nothing of the value is typed yet.
    if (pending) return values_of(kind_of(pending), word == "=" ? "" : word, values);

    Collector collector{word, {}};
    // Any last word starting with '-' is completed as an option name, even a lone '-', unless '--'
    // came earlier.
    if (!only_positionals && !word.empty() && word.front() == '-') {
        if (size_t eq = word.find('='); eq != std::string::npos) {
            const CLI::Option* opt = option_named(*app, word.substr(0, eq));
            if (!opt || !takes_value(opt)) return {};
            // For '--home=wo', each candidate is built as '--home=' plus a value and matched
            // against the full word.
            return values_of(kind_of(opt), word, values, word.substr(0, eq + 1));
        }
        for (const CLI::Option* opt : app->get_options()) {
            if (opt->get_positional() || !visible(opt)) continue;
            // Long names are offered, and short names only for options that have no long name.
            // Each carries the option's description, and hidden options are skipped.
            for (const std::string& name : opt->get_lnames()) collector.add({"--" + name, opt->get_description()});
            if (opt->get_lnames().empty())
                for (const std::string& name : opt->get_snames()) collector.add({"-" + name, opt->get_description()});
        }
        return collector.out;
    }
    // Subcommands are offered only where one can still appear. If none of them starts with the
    // word, the word is taken as the first positional instead.
    if (!only_positionals && positionals == 0) {
        for (const CLI::App* sub : app->get_subcommands({}))
            if (visible(sub)) collector.add({sub->get_name(), sub->get_description()});
        if (!collector.out.candidates.empty()) return collector.out;
    }
    if (const CLI::Option* opt = positional_at(*app, positionals)) return values_of(kind_of(opt), word, values);
    return collector.out;
}

namespace {

// The homes of the store, each folder once, the default one first.
std::vector<std::pair<std::string, fs::path>> home_folders(const Store& store)
{
    std::vector<std::pair<std::string, fs::path>> out;
    std::set<fs::path> seen;
    for (const Home& home : store.homes) {
        fs::path path = expand_home(home.path);
        // Homes that expand to the same folder yield one entry, the first in store order, so their
        // sessions are not listed twice.
        if (seen.insert(path).second) out.emplace_back(home.name, path);
    }
    return out;
}

// Session ids and titles, newest first; a title's first line describes it.
void add_thread_ids(const fs::path& home, std::vector<Candidate>& out)
{
    for (session::SessionTitle& s : session::session_titles_newest_first(home)) {
        // Only the first line of a title is kept as the description.
        if (size_t nl = s.title.find('\n'); nl != std::string::npos) s.title.resize(nl);
        out.push_back({std::move(s.id), std::move(s.title)});
    }
}

void add_trashed_ids(const fs::path& home, std::vector<Candidate>& out)
{
    for (session::SessionTitle& s : session::trashed_session_titles(home))
        out.push_back({std::move(s.id), std::move(s.title)});
}

}  // namespace

std::vector<Candidate> stored_values(ValueKind kind)
{
    std::vector<Candidate> out;
    // These fixed lists answer before the store is loaded, so they work without reading it.
    if (kind == ValueKind::Shell) return {{"bash", ""}, {"zsh", ""}, {"fish", ""}};
    if (kind == ValueKind::Policy) return {{"most-left", ""}, {"soonest-reset", ""}};
    if (kind == ValueKind::Color) return {{"auto", ""}, {"always", ""}, {"never", ""}};
    Store store = Store::load(codex_home());
    switch (kind) {
    case ValueKind::Account:
        // An API-key account's e-mail is its base URL, shared by many: its alias or id names it.
        for (const Account& a : store.accounts) {
            // An OAuth account offers its e-mail, described by its alias or else its id. An alias
            // is offered, described by the e-mail. An API-key account without an alias offers its
            // id instead of the shared e-mail.
            bool api_key = a.auth_mode == AuthMode::ApiKey;
            if (!api_key) out.push_back({a.email, a.alias.value_or(a.id)});
            if (a.alias) out.push_back({*a.alias, a.email});
            else if (api_key) out.push_back({a.id, a.email});
        }
        // Every id is offered again with needs_prefix, after all the rest. Collector drops it when
        // an earlier entry has the same value, such as an API-key id already listed.
        for (const Account& a : store.accounts) out.push_back({a.id, a.email, true});
        break;
    case ValueKind::Home:
        for (const Home& h : store.homes) out.push_back({h.name, h.path});
        break;
    case ValueKind::Session:
        // Sessions are gathered home by home, one distinct folder at a time.
        for (const auto& [name, path] : home_folders(store)) add_thread_ids(path, out);
        break;
    case ValueKind::TrashedSession:
        for (const auto& [name, path] : home_folders(store)) add_trashed_ids(path, out);
        break;
    case ValueKind::SessionInDefaultHome:
        add_thread_ids(codex_home(), out);
        break;
    case ValueKind::TrashedSessionInDefaultHome:
        add_trashed_ids(codex_home(), out);
        break;
    default:
        break;
    }
    return out;
}

void complete(const std::vector<std::string>& words)
{
    std::string text;
    // Any exception, including a failing store or database read, ends the call before output, so
    // the shell gets no lines.
    try {
        // Past the first word only the command it names is needed.
        Tree tree(words.size() > 1 && !words.front().empty() && !is_option_word(words.front())
                      ? std::optional<std::string_view>(words.front())
                      : std::nullopt);
        Completions found = complete_words(tree, words, stored_values);
        if (found.files) {
            // ':files' tells the scripts to run the shell's own file completion.
            text = ":files\n";
        } else {
            for (const Candidate& c : found.candidates) {
                // One line per candidate: a line break inside one would make two.
                if (c.value.find_first_of("\t\n") != std::string::npos) continue;
                // The description is cut at its first tab or line break, so 'a\tb' becomes 'a'. An
                // empty description prints the bare value.
                std::string description = c.description.substr(0, c.description.find_first_of("\t\n"));
                text += description.empty() ? c.value + "\n" : c.value + "\t" + description + "\n";
            }
        }
    } catch (...) {
        return;
    }
    // Output is written only after the whole text is built, so a failure part-way prints nothing.
    std::fputs(text.c_str(), stdout);
}

namespace {

// Each script hands the words before the cursor and the word under it to
// `ovik __complete` and offers its lines; ":files" asks for file names.
const char kBash[] = R"(# bash completion for ovik (generated by `ovik completion bash`)
_ovik() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a words=("${COMP_WORDS[@]:1:COMP_CWORD-1}") lines
    local line
    COMPREPLY=()
    mapfile -t lines < <("${COMP_WORDS[0]}" __complete "${words[@]}" "$cur" 2>/dev/null)
    if [[ ${lines[0]-} == ":files" ]]; then
        [[ $cur == "=" ]] && cur=""
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
    fi
    for line in "${lines[@]}"; do
        [[ -n $line ]] && COMPREPLY+=("${line%%$'\t'*}")
    done
    return 0
}
complete -F _ovik ovik
)";

// Colons in values are escaped because zsh's _describe splits value from description at the first
// colon.
const char kZsh[] = R"(#compdef ovik
# zsh completion for ovik (generated by `ovik completion zsh`)
_ovik() {
    local -a lines candidates
    local line value
    lines=("${(@f)$(${words[1]} __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
    if [[ ${lines[1]} == ":files" ]]; then
        _files
        return
    fi
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        value=${line%%$'\t'*}
        value=${value//:/\\:}
        if [[ $line == *$'\t'* ]]; then
            candidates+=("$value:${line#*$'\t'}")
        else
            candidates+=("$value")
        fi
    done
    (( ${#candidates} )) && _describe -t values ovik candidates
}
if [[ ${funcstack[1]} == _ovik ]]; then
    _ovik "$@"
else
    compdef _ovik ovik
fi
)";

// The lines are printed as they are; fish itself reads a tab as the boundary between candidate and
// description.
const char kFish[] = R"(# fish completion for ovik (generated by `ovik completion fish`)
function __ovik_complete
    set -l tokens (commandline -opc)
    set -l lines ($tokens[1] __complete $tokens[2..-1] (commandline -ct) 2>/dev/null)
    if test "$lines[1]" = ":files"
        __fish_complete_path (commandline -ct)
        return
    end
    printf '%s\n' $lines
end
complete -c ovik -f -a '(__ovik_complete)'
)";

}  // namespace

std::string completion_script(const std::string& shell)
{
    if (shell == "bash") return kBash;
    if (shell == "zsh") return kZsh;
    if (shell == "fish") return kFish;
    // The IsMember check on `completion` keeps other names from reaching here from the command
    // line.
    throw std::invalid_argument("unknown shell: " + shell);
}

void print_completion_script(const std::string& shell)
{
    std::fputs(completion_script(shell).c_str(), stdout);
}

}  // namespace ovik::cli
