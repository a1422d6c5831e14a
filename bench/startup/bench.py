#!/usr/bin/env python3
"""Start-up time of `ovik --version`, `ovik show`, `ovik account current` and
the completion command (`ovik __complete switch ''`, what TAB after `ovik
switch ` runs) on a store of 50 accounts, each as a ratio to a trivial C++
program started the same way (directly, no shell) in the same run.
Goal: ratio <= 2.5 for `show`, `account current` and completion, and the
completion command well under 20 ms.

Uses hyperfine when installed, else timing in Python. The runs are split into
rounds that each time every command, so a slow spell of the machine weighs on
all of them alike instead of on whichever command was being timed.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quota"))
from bench import compile_trivial, mean_with_hyperfine, mean_with_python, write_store  # noqa: E402

RATIO_GOAL = 2.5
COMPLETION_GOAL_MS = 20.0


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--ovik", required=True, help="the ovik binary")
    p.add_argument("--runs", type=int, default=300, help="runs of each command, over all rounds")
    p.add_argument("--rounds", type=int, default=10)
    args = p.parse_args()
    rounds = max(1, min(args.rounds, args.runs))
    per_round = max(1, args.runs // rounds)
    ovik = os.path.abspath(args.ovik)

    with tempfile.TemporaryDirectory(prefix="ovik-bench-") as home:
        codex_home = os.path.join(home, ".codex")
        write_store(codex_home, 50, 4)
        # A current account, so `account current` prints a record.
        with open(os.path.join(codex_home, "ovik.toml")) as f:
            text = f.read()
        text = text.replace('current_home = "default"', 'current_home = "default"\ncurrent_account_id = "oauth_0000000000000007"')
        with open(os.path.join(codex_home, "ovik.toml"), "w") as f:
            f.write(text)
        os.chmod(os.path.join(codex_home, "ovik.toml"), 0o600)

        env = dict(os.environ, HOME=home)
        env.pop("CODEX_HOME", None)
        # Saved once by ovik itself, so the store is in the layout users have.
        side = os.path.join(home, "side")
        for step in (["home", "create", "side", "--path", side], ["home", "remove", "side"]):
            subprocess.run([ovik, *step], env=env, check=True, stdout=subprocess.DEVNULL)

        trivial = compile_trivial(home)
        # hyperfine -N splits on spaces: the empty word under the cursor is written as "".
        named = [
            ("trivial C++ program", trivial, None),
            ("ovik --version", f"{ovik} --version", None),
            ("ovik show", f"{ovik} show", RATIO_GOAL),
            ("ovik account current", f"{ovik} account current", RATIO_GOAL),
            ("ovik __complete switch ''", f"{ovik} __complete switch ''", RATIO_GOAL),
        ]
        commands = [c for _, c, _ in named]
        if shutil.which("hyperfine"):
            tool = "hyperfine"
            measure = lambda: mean_with_hyperfine(commands, env, home, per_round)  # noqa: E731
        else:
            tool = "python timing (hyperfine not installed)"
            measure = lambda: mean_with_python([c.replace(" ''", "") for c in commands], env, per_round)  # noqa: E731
        # Every round has as many runs, so the mean of the round means is the mean of all runs.
        per_round_means = [measure() for _ in range(rounds)]
        means = [sum(m[i] for m in per_round_means) / rounds for i in range(len(commands))]

    base = means[0]
    ok = True
    print(f"start-up on 50 accounts ({tool}, mean of {per_round * rounds} runs in {rounds} rounds)")
    for (name, _, goal), mean in zip(named, means):
        ratio = mean / base
        verdict = ""
        if goal is not None:
            met = ratio <= goal
            ok &= met
            verdict = "ok" if met else f"ABOVE GOAL {goal}"
        print(f"  {name:<28} {mean * 1000:6.2f} ms  ratio {ratio:5.2f}  {verdict}")
    completion_ms = means[-1] * 1000
    if completion_ms > COMPLETION_GOAL_MS:
        ok = False
        print(f"  completion above {COMPLETION_GOAL_MS:.0f} ms")
    print("all goals met" if ok else "some goals missed")


if __name__ == "__main__":
    main()
