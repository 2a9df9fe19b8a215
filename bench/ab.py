#!/usr/bin/env python3
"""Paired A/B rounds of bench/run.py: each round runs every variant once, in an order that turns
from round to round, so that the shared machine's noise falls on all of them alike; prints each
row's median per variant, its spread (min-max over the rounds) and the ratio to the first variant.

    python3 bench/ab.py --variant base=/tmp/base-build --variant new=build \\
        [--variant cap4=build,client:KELVO_X=1] --pairs 5 -- --only conn --rounds 3 --no-ssh

A variant is NAME=BUILD_DIR, optionally followed by ,client:NAME=VALUE or ,devserver:NAME=VALUE
environment settings; everything after `--` goes to bench/run.py as it is.
"""
import argparse
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]


def parse_variant(text: str) -> tuple[str, list[str]]:
    name, _, rest = text.partition("=")
    build, *settings = rest.split(",")
    args = ["--build", build]
    for setting in settings:
        side, _, env = setting.partition(":")
        if side not in ("client", "devserver") or "=" not in env:
            raise SystemExit(f"ab: bad setting {setting!r} (client:NAME=VALUE or devserver:NAME=VALUE)")
        args += [f"--{side}-env", env]
    return name, args


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--variant", action="append", required=True, metavar="NAME=BUILD[,side:ENV]")
    ap.add_argument("--pairs", type=int, default=3, help="rounds of all variants")
    ap.add_argument("--target", default="tunnel", help="the figure compared (default tunnel)")
    ap.add_argument("rest", nargs=argparse.REMAINDER, help="-- then bench/run.py's arguments")
    args = ap.parse_args()
    rest = args.rest[1:] if args.rest[:1] == ["--"] else args.rest
    variants = [parse_variant(v) for v in args.variant]
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kelvo-ab-"))
    # (section, row) -> variant -> figures over the rounds
    figures: dict[tuple[str, str], dict[str, list[float]]] = {}
    units: dict[tuple[str, str], str] = {}
    failures: dict[str, list[int]] = {}
    for round_ in range(args.pairs):
        order = variants[round_ % len(variants):] + variants[:round_ % len(variants)]
        for name, vargs in order:
            out = tmp / f"{name}-{round_}.json"
            cmd = [sys.executable, str(ROOT / "bench" / "run.py"), *vargs, *rest,
                   "--out", str(tmp / f"{name}-{round_}.md"), "--json", str(out)]
            print(f"ab: round {round_ + 1}/{args.pairs}: {name}", file=sys.stderr, flush=True)
            if subprocess.run(cmd, stdout=subprocess.DEVNULL).returncode != 0:
                # A failed run is a finding of its own (its logs are kept); the others go on.
                failures.setdefault(name, []).append(round_ + 1)
                continue
            for row in json.loads(out.read_text()):
                value = row["values"].get(args.target)
                if value is None:
                    continue
                key = (row["section"], row["name"])
                units[key] = row["unit"]
                figures.setdefault(key, {}).setdefault(name, []).append(value)
    names = [name for name, _ in variants]
    print(f"{args.pairs} rounds of {', '.join(names)}; figure: {args.target}; "
          "median [min-max], ratio to the first")
    for key, per in figures.items():
        base = statistics.median(per[names[0]]) if per.get(names[0]) else None
        cells = []
        for name in names:
            values = per.get(name)
            if not values:
                cells.append(f"{name} -")
                continue
            m = statistics.median(values)
            r = f" {m / base:.2f}x" if base else ""
            cells.append(f"{name} {m:.4g} [{min(values):.4g}-{max(values):.4g}]{r}")
        print(f"{key[1]} ({units[key]}): " + "; ".join(cells))
    for name, rounds in failures.items():
        print(f"{name} failed in rounds {', '.join(map(str, rounds))}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
