#!/usr/bin/env python3
"""Independent reference values for the emission-curve tests (src/monetary/emission_test.cpp).

The curve written out with Python's exact integers (math.isqrt); the printed rows are pasted into
the test.
"""
import math

MAX = 10**26
BLOCKS_PER_DAY = 21_600
LAST_HEIGHT = 8_700 * BLOCKS_PER_DAY


def curve(t, length):
    if t == 0:
        return 0
    if t >= length:
        return MAX
    return min(MAX, math.isqrt(MAX * MAX * t * (2 * length - t)) // length)


def month(m):
    return curve(m, 290)


def day(d):
    return curve(d, 8_700)


def supply_at_height(x):
    if x == 0:
        return 0
    if x - 1 >= LAST_HEIGHT:
        return MAX
    d, k = divmod(x - 1, BLOCKS_PER_DAY)
    lo, hi = day(d), day(d + 1)
    step = (hi - lo) // BLOCKS_PER_DAY if hi >= lo else 0
    return min(MAX, lo + step * (k + 1))


def subsidy(h, horizon):
    assert horizon > 0
    if h == 0 or h > horizon:
        return 0
    cur = MAX if h == horizon else supply_at_height(h)
    return cur - supply_at_height(h - 1)


rows = []
for m in (2, 12, 100, 144, 146, 200, 288):
    rows.append((f"supply_at_month({m})", month(m)))
for d in (2, 29, 30, 31, 4_349, 4_351, 8_698, 8_699):
    rows.append((f"supply_at_day({d})", day(d)))
for x in (21_600, 21_601, 43_200, 93_960_000, 187_919_999):
    rows.append((f"supply_at_height({x})", supply_at_height(x)))
for h in (43_201, 43_202, 1_000_000, 93_960_001, 150_000_000, 187_898_401):
    rows.append((f"block_subsidy({h}, 187920000)", subsidy(h, 187_920_000)))
rows.append(("block_subsidy(1000000, 1000000)", subsidy(1_000_000, 1_000_000)))
rows.append(("block_subsidy(999999, 1000000)", subsidy(999_999, 1_000_000)))
rows.append(("block_subsidy(21600, 21600)", subsidy(21_600, 21_600)))
for name, v in rows:
    print(f'      {{"{name}", {name.replace("(", "(").replace(")", ")")}, "{v}"}},')

# Sum of all month rows' emissions and of the monthly supplies: a cheap fingerprint of the whole table.
print("// sum of supply_at_month(0..290):", sum(month(m) for m in range(291)))
print("// sum of supply_at_day(0..8700):", sum(day(d) for d in range(8_701)))
