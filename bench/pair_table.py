#!/usr/bin/env python3
"""Pairs each benchmark case with its floor and prints one table.

Reads the JSON files that Google Benchmark wrote (--benchmark_out_format=json). A case BM_<Name>
(with any arguments, threads and so on after a "/") has its floor BM_<Name>_Floor with the same
suffix in the same file. Repetition k of the case is paired with repetition k of its floor; the
ratio of a pair is the floor's time divided by the case's time (above 1: the case is faster). The
table gives, per case, the median time of the case and of the floor, and the median and the range
of the ratios. Cases without a floor and floors without a case are listed after the table, with
their median time. Then every user counter a case or a floor reported (CPU seconds, resident
memory, requests per file, ...): its median and range over the repetitions.

Only the Python standard library is used.
"""

import json
import statistics
import sys

FLOOR_SUFFIX = "_Floor"


def split_name(run_name):
    """'BM_X_Floor/threads:8/real_time' -> ('BM_X', '/threads:8/real_time', True)."""
    base, slash, rest = run_name.partition("/")
    suffix = slash + rest
    if base.endswith(FLOOR_SUFFIX):
        return base[: -len(FLOOR_SUFFIX)], suffix, True
    return base, suffix, False


def load_runs(paths):
    """{(program, case, suffix): {'case': {repetition: run}, 'floor': {repetition: run}}}, in file order."""
    pairs = {}
    for path in paths:
        with open(path, encoding="utf-8") as handle:
            document = json.load(handle)
        program = document.get("context", {}).get("executable", path).rsplit("/", 1)[-1]
        for run in document.get("benchmarks", []):
            if run.get("run_type", "iteration") != "iteration" or run.get("error_occurred"):
                continue
            name, suffix, is_floor = split_name(run.get("run_name", run["name"]))
            entry = pairs.setdefault((program, name, suffix), {"case": {}, "floor": {}})
            side = entry["floor" if is_floor else "case"]
            side[run.get("repetition_index", len(side))] = run
    return pairs


# The fields of a run that Google Benchmark itself writes; every other number is a user counter.
STANDARD_FIELDS = {
    "family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
    "iterations", "real_time", "cpu_time", "items_per_second", "bytes_per_second",
}


def counters_of(runs):
    """{counter: [value per repetition]} of the runs, in their first order."""
    counters = {}
    for run in runs:
        for key, value in run.items():
            if key in STANDARD_FIELDS or isinstance(value, bool) or not isinstance(value, (int, float)):
                continue
            counters.setdefault(key, []).append(value)
    return counters


def number_text(value):
    return f"{value:.3g}" if abs(value) < 100 else f"{value:.0f}"


def counter_lines(label, runs):
    lines = []
    for key, values in counters_of(runs).items():
        median = statistics.median(values)
        lines.append(f"  {label}: {key} median {number_text(median)} "
                     f"(range {number_text(min(values))}-{number_text(max(values))}, {len(values)} runs)")
    return lines


def time_text(value, unit):
    digits = 0 if value >= 100 else 1 if value >= 10 else 2
    return f"{value:.{digits}f} {unit}"


def main(paths):
    if not paths:
        print("usage: pair_table.py RESULTS.json...", file=sys.stderr)
        return 2
    rows = []
    unpaired = []
    counters = []
    for (program, name, suffix), entry in load_runs(paths).items():
        repetitions = sorted(set(entry["case"]) & set(entry["floor"]))
        for side, label in (("case", f"{name}{suffix}"), ("floor", f"{name}{FLOOR_SUFFIX}{suffix}")):
            counters.extend(counter_lines(label, [entry[side][r] for r in sorted(entry[side])]))
        if not repetitions:
            side = "case without a floor" if entry["case"] else "floor without a case"
            runs = list((entry["case"] or entry["floor"]).values())
            unit = runs[0].get("time_unit", "ns")
            median = time_text(statistics.median(run["real_time"] for run in runs), unit)
            unpaired.append(f"{program}: {name}{suffix}: {side}, median {median} ({len(runs)} runs)")
            continue
        unit = entry["case"][repetitions[0]].get("time_unit", "ns")
        case_times = [entry["case"][r]["real_time"] for r in repetitions]
        floor_times = [entry["floor"][r]["real_time"] for r in repetitions]
        floor_unit = entry["floor"][repetitions[0]].get("time_unit", "ns")
        if floor_unit != unit:
            unpaired.append(f"{program}: {name}{suffix}: case in {unit}, floor in {floor_unit}")
            continue
        ratios = [f / c for c, f in zip(case_times, floor_times) if c > 0]
        rows.append(
            (
                f"{name}{suffix}",
                time_text(statistics.median(case_times), unit),
                time_text(statistics.median(floor_times), unit),
                f"{statistics.median(ratios):.2f}x",
                f"{min(ratios):.2f}-{max(ratios):.2f}",
                str(len(ratios)),
            )
        )
    header = ("case", "project median", "floor median", "ratio median", "ratio min-max", "pairs")
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    line = "  ".join(f"{{:<{w}}}" if i == 0 else f"{{:>{w}}}" for i, w in enumerate(widths))
    print(line.format(*header))
    print(line.format(*("-" * w for w in widths)))
    for row in rows:
        print(line.format(*row))
    print("ratio = floor time / project time, per repetition pair (above 1: the project is faster)")
    for text in unpaired:
        print(f"not paired: {text}")
    if counters:
        print("counters:")
        for text in counters:
            print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
