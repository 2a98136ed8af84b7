#!/usr/bin/env python3
"""Writes the seed corpus of the valley fuzz target into fuzz/corpus/.

Each seed is one run in the target's input format (described at the top of
valley_fuzz.cpp); together they start the fuzzer from every method, smooth
and hostile objectives, every provider kind, the stop and throw paths, n = 0
and the largest n.
"""
import os
import struct

METHODS = ["Rosen", "CGrad", "Reeves", "Pshenichny", "SDescent", "QuasiNewton",
           "Davidon", "Fletcher", "Broyden", "Newton", "Restart", "Api"]
# valley_minimize's methods: the byte [1] that selects each (byte % 12 below
# 11 is that valley_method; 11 reaches the numbers past L-BFGS by
# (byte / 12) % 4: nonlinear CG, Newton-CG, 15 and L-BFGS-B); "unknown"
# selects 15, which no valley_method has.
API_METHODS = {"rosen": 0, "reeves": 1, "pshenichny": 2, "sdescent": 3, "davidon": 4,
               "fletcher": 5, "broyden": 6, "newton": 7, "solve": 8, "bfgs": 9, "lbfgs": 10,
               "nonlinear_cg": 11, "newton_cg": 23, "unknown": 35, "lbfgsb": 47}
INNER = ["Rosen", "Reeves", "Pshenichny", "SDescent", "Davidon", "Fletcher",
         "Broyden", "Newton"]
# Palette indices, as the target's tables order them.
TOL = {0: 0, 1e-4: 1, 1e-8: 2, 1e-12: 3, 1e-2: 4, 0.5: 5, "nan": 6, "inf": 7,
       "-inf": 8, -1e-4: 9, 1: 11, 1e-6: 14}
VAL = {0: 0, 1: 2, -1: 3, 0.5: 4, 3: 5, "nan": 6, "inf": 7, "-inf": 8,
       1e308: 9, -1e308: 10, 1e-300: 11, 5e-324: 12}
START = {0: 0, 1: 1, -1: 2, 0.5: 3, 2: 4, -3: 5, 1e-8: 6, 1e8: 7, "nan": 11,
         "inf": 12}
LIMIT = {0: 0, -1: 1, 1: 3, 2: 4, 3: 5, 5: 6, 10: 7, 20: 8, 50: 9}
BUDGET = {0: 0, 1: 1, 2: 2, 5: 3, 10: 4, 30: 5, 100: 6, 1000: 7, 10000: 8, -1: 10}
DIFFERENCES = {"fixed": 0, "scaled": 1, "forward": 2, "unknown": 3}
# L-BFGS pairs and step limits, as the target's tables order them.
MEMORY = {0: 0, 1: 1, 2: 2, 8: 3, 50: 4, "int_max": 5, -1: 6}
MAX_STEPS = {0: 0, 1: 4, 2: 5, 3: 6, 5: 7, 10: 8, 30: 9, -1: 10, 100: 14}
# What the progress callback answers at the stop gate.
ANSWER = {"stop": 0, "error": 1, "flag": 2, "throw": 3}
# restart's bound on its runs, as the target's table orders it.
MAX_RUNS = {0: 0, 1: 1, 2: 2, 3: 3, 4: 4, 6: 5, 10: 6, -1: 8}
# The size of the host's valley_options: the whole struct, a struct that
# ends after the named field (or after the padding that follows it), or a
# size that no struct has.
SIZE = {"whole": 0, "tol_g": 1, "max_iterations": 2, "max_iterations+": 3,
        "max_evaluations": 4, "gradient": 5, "hessian": 6, "differences": 7,
        "differences+": 8, "progress": 9, "restart": 10, "restart+": 11, "stop": 12,
        "metric": 13, "step": 14, "max_steps": 15, "memory": 16, "max_runs": 17,
        "zero": 18, "inside_a_field": 19, "one_byte_short": 20, "newer": 21,
        "final_gradient": 22}
NO_STOP = 255
# Bounds, as the target's kBounds orders them.
BOUND = {"-inf": 0, -1: 1, 0: 2, 0.5: 3, 1: 4, 2: 5, -3: 6, 1e8: 7, -1e300: 8, "nan": 9,
         "inf": 10, "-0": 11, 1e-8: 12, 5e-324: 13, 3: 14, -1e-8: 15}


def seed(method, n, start, sel=0, tol=(1e-4, 1e-4), limit=0, stop=NO_STOP,
         throw_at_gate=False, family=0, rate=0, radius=0, grad=0, hesse=0,
         throw_eval=None, offset=0, table=(0, 1, -1, 0.5, 3, "nan", "inf", "-inf"),
         centres=None, scales=None, api=None):
    """api: valley_minimize's own settings (a dict; see api_seed)."""
    b = bytearray()
    b.append(METHODS.index(method))
    b.append(sel & 0xff)
    b.append(n if n >= 0 else 240 + {-1: 0, -2: 1}[n])
    b.append(TOL[tol[0]])
    b.append(TOL[tol[1]])
    b.append(LIMIT[limit])
    b.append(stop)
    if api is None:
        b.append(1 if throw_at_gate else 0)
    else:
        b.append(ANSWER[api.get("answer", "stop")] | (4 if api.get("no_progress") else 0))
    b.append(family)
    b.append(rate)
    b.append(radius)
    b.append(grad)
    b.append(hesse)
    if throw_eval is None:
        b.append(0)
    else:
        b.append(240)
        b += struct.pack("<H", throw_eval - 1)
    b.append(offset)
    if api is not None:
        b.append(TOL[api.get("tol_g", 1e-4)])
        b.append(BUDGET[api.get("budget", 0)])
        b.append(DIFFERENCES[api.get("differences", "fixed")]
                 | (4 if api.get("restart") else 0) | (8 if api.get("null_x") else 0)
                 | (16 if api.get("null_stop") else 0) | (MEMORY[api.get("memory", 0)] << 5))
        step_at = api.get("step_at", 0)
        b.append(MAX_STEPS[api.get("max_steps", 0)]
                 | (16 if api.get("step") or step_at else 0)
                 | (ANSWER[api.get("step_answer", "stop")] << 5)
                 | (128 if api.get("metric") else 0))
        b.append(step_at)
    for v in table:
        b.append(VAL[v])
    centres = centres or [1] * n
    scales = scales or [0] * n
    for i in range(n):
        b.append(START[start[i]])
        b.append(centres[i] + 5)   # centre = byte % 11 - 5
        b.append(scales[i])        # index into the scale table
    # valley_minimize's last bytes; an input without them has the defaults.
    tail = (api or {}).get("tail")
    if tail is not None:
        b.append(MAX_RUNS[tail.get("max_runs", 0)])
        b.append((1 if tail.get("final_gradient") else 0) | (SIZE[tail.get("size", "whole")] << 1))
        # hessp: 0 none, else the Hessian provider mode it multiplies by
        if "hessp" in tail or "bounds" in tail:
            b.append(tail.get("hessp", 0))
        # bounds: (low, high) per coordinate, None for no bound there;
        # others=True gives them to a method that takes none
        if "bounds" in tail:
            pairs = tail["bounds"]
            lows = any(p[0] is not None for p in pairs)
            highs = any(p[1] is not None for p in pairs)
            b.append((1 if lows else 0) | (2 if highs else 0)
                     | (4 if tail.get("others") else 0))
            for lo, hi in pairs:
                b.append(BOUND[lo if lo is not None else "-inf"]
                         | (BOUND[hi if hi is not None else "inf"] << 4))
    return bytes(b)


def api_seed(api_method, n, start, **kw):
    """A valley_minimize run: byte [1] is the method, the options follow the
    objective's bytes."""
    api = {k: kw.pop(k) for k in ("answer", "no_progress", "tol_g", "budget", "differences",
                                  "restart", "null_x", "null_stop", "memory", "max_steps",
                                  "step", "step_answer", "step_at", "metric") if k in kw}
    tail = {k: kw.pop(k) for k in ("max_runs", "final_gradient", "size", "hessp", "bounds",
                                   "others") if k in kw}
    if tail:
        api["tail"] = tail
    return seed("Api", n, start, sel=API_METHODS[api_method], api=api, **kw)


def restart_sel(inner, wrapper):
    return INNER.index(inner) | (8 if wrapper else 0)


SEEDS = {
    "rosen_quadratic": seed("Rosen", 2, [0, 0], tol=(1e-6, 1e-6), centres=[1, 2]),
    "cgrad_fr_quadratic": seed("CGrad", 3, [0, 1, -1], sel=1, limit=10, scales=[0, 1, 5]),
    "reeves_valley": seed("Reeves", 2, [-1, 1], family=3, limit=50),
    "pshenichny_overlay": seed("Pshenichny", 4, [0, 0.5, 2, -3], rate=40, limit=20),
    "sdescent_linear": seed("SDescent", 1, [1], family=1, limit=5),
    "quasinewton_bfgs_exact": seed("QuasiNewton", 3, [2, 2, 2], sel=2, family=9, grad=1,
                                   limit=10),
    "davidon_default_tol": seed("Davidon", 2, [1, -1], tol=(0, 0.5), stop=20),
    "fletcher_quartic_n8": seed("Fletcher", 8, [0, 1, -1, 0.5, 2, -3, 1e-8, 0], family=8,
                                limit=3),
    "broyden_abs": seed("Broyden", 2, [2, -3], family=4, limit=10, grad=1),
    "newton_exact": seed("Newton", 2, [0, 0], grad=1, hesse=1, centres=[3, -2], limit=5),
    "newton_zero_diagonal": seed("Newton", 3, [1, 2, 0.5], hesse=5, limit=5),
    "restart_newton_wrapper": seed("Restart", 2, [0, 1], sel=restart_sel("Newton", True),
                                   stop=10),
    "restart_rosen": seed("Restart", 2, [-1, 2], sel=restart_sel("Rosen", False),
                          tol=(1e-8, 1e-8), family=3),
    "stop_at_entry": seed("Fletcher", 3, [0, 1, 2], stop=0),
    "restart_n0": seed("Restart", 0, [], sel=restart_sel("SDescent", True), limit=1),
    "objective_throws": seed("Davidon", 3, [0, 0, 0], throw_eval=9, limit=10),
    "callback_throws": seed("CGrad", 2, [-1, 1], sel=7, stop=2, throw_at_gate=True, family=3,
                            tol=(1e-12, 1e-12)),
    "limit_ends_fletcher": seed("Fletcher", 2, [-1, 1], family=3, tol=(-1e-4, -1e-4), limit=3),
    "rosen_table_only": seed("Rosen", 3, [0, 1, 2], family=7, limit=3,
                             table=("-inf", "nan", 1e308, 0, -1, 5e-324, "inf", 1)),
    "newton_hostile_hesse": seed("Newton", 2, [0.5, 0.5], hesse=3, grad=3, tol=("nan", "inf"),
                                 limit=10, table=(0, "nan", 1e-300, -1, 1e308, 1, "inf", 3)),
    "cgrad_unbounded_radius": seed("SDescent", 2, [0, 0], family=5, radius=4, limit=20,
                                   tol=(-1e-4, 0)),
    "api_fletcher_valley": api_seed("fletcher", 2, [-1, 1], family=3, limit=50,
                                    tol=(1e-8, 1e-12)),
    "api_newton_exact": api_seed("newton", 3, [0, 1, 2], grad=1, hesse=1, limit=10,
                                 family=9, no_progress=True, tol_g=1e-6),
    "api_solve_quartic": api_seed("solve", 3, [2, -3, 0.5], family=8, limit=20,
                                  differences="forward"),
    "api_rosen_budget": api_seed("rosen", 2, [-1, 1], family=3, budget=100, stop=40,
                                 answer="flag"),
    "api_restart_sdescent": api_seed("sdescent", 2, [-1, 1], family=3, restart=True, limit=5,
                                     stop=30, answer="error", differences="scaled"),
    "api_reeves_overlay": api_seed("reeves", 4, [0, 0.5, 2, -3], rate=40, limit=20,
                                   grad=2, tol_g=0),
    "api_davidon_nan_tolerances": api_seed("davidon", 2, [1, -1], tol=("nan", "-inf"),
                                           tol_g="inf", stop=12, answer="throw"),
    "api_broyden_objective_throws": api_seed("broyden", 2, [2, -3], throw_eval=15, limit=10),
    "api_invalid": api_seed("unknown", 2, [0, 1], limit=-1, budget=-1,
                            differences="unknown", tol_g="nan"),
    "api_negative_n": api_seed("pshenichny", -1, [], limit=5),
    "api_no_variables": api_seed("newton", 0, [], null_x=True, limit=3),
    "api_stop_before": api_seed("solve", 2, [1, 1], stop=0, family=0),
    "api_bfgs_valley": api_seed("bfgs", 2, [-1, 1], family=3, limit=50, step=True,
                                metric=True, tol_g=1e-6),
    "api_bfgs_exact_quadratic": api_seed("bfgs", 4, [0, 1, -1, 2], grad=1, limit=20,
                                         scales=[0, 1, 5, 7], metric=True),
    "api_bfgs_restart_forward": api_seed("bfgs", 3, [2, -3, 0.5], family=8, restart=True,
                                         stop=40, differences="forward", metric=True),
    "api_bfgs_step_limit": api_seed("bfgs", 2, [-1, 1], family=3, limit=50, max_steps=3,
                                    step=True),
    "api_bfgs_hostile": api_seed("bfgs", 3, [0, 0.5, 2], rate=60, limit=20, grad=2,
                                 table=(0, "nan", 1e-300, -1, 1e308, 1, "inf", "-inf")),
    "api_lbfgs_valley": api_seed("lbfgs", 6, [-1, 1, -1, 1, -1, 1], family=3, limit=50,
                                 memory=2, step=True),
    "api_lbfgs_memory_one": api_seed("lbfgs", 3, [0, 1, 2], family=9, limit=20, memory=1,
                                     differences="scaled"),
    "api_lbfgs_step_stops": api_seed("lbfgs", 2, [-1, 1], family=3, limit=50, step_at=4,
                                     step_answer="stop"),
    "api_lbfgs_step_flag": api_seed("lbfgs", 2, [2, 2], family=0, stop=30, step_at=2,
                                    step_answer="flag", restart=True),
    "api_bfgs_step_error": api_seed("bfgs", 3, [1, 2, -3], family=8, limit=20, step_at=3,
                                    step_answer="error"),
    "api_bfgs_step_throws": api_seed("bfgs", 2, [1, 2], family=0, limit=20, step_at=1,
                                     step_answer="throw"),
    "api_lbfgs_huge_memory": api_seed("lbfgs", 4, [2, -3, 0.5, 1], family=9, limit=20,
                                      memory="int_max"),
    "api_lbfgs_negative_memory": api_seed("lbfgs", 2, [0, 1], limit=5, memory=-1),
    "api_bfgs_negative_steps": api_seed("bfgs", 2, [0, 1], limit=5, max_steps=-1),
    "api_solve_valley_steps": api_seed("solve", 2, [-1, 1], family=3, limit=20, step=True,
                                       max_steps=30),
    "api_bfgs_stop_before": api_seed("bfgs", 2, [2, 1], stop=0, centres=[2, 0]),
    "api_fletcher_steps_metric": api_seed("fletcher", 3, [0, 1, 2], family=9, limit=10,
                                          step=True, max_steps=5, metric=True),
    # restart's bound, the final gradient, the stop flag's own end, and
    # hosts with a shorter (or an impossible) struct
    "api_restart_max_runs": api_seed("sdescent", 2, [-1, 1], family=3, restart=True, limit=5,
                                     max_runs=3),
    "api_restart_bfgs_one_run": api_seed("bfgs", 2, [1, 2], grad=1, restart=True, limit=10,
                                         max_runs=1, final_gradient=True),
    "api_restart_newton_settles": api_seed("newton", 2, [0, 0], grad=1, hesse=1, restart=True,
                                           limit=10, max_runs=6, centres=[3, -2]),
    "api_restart_flag_between": api_seed("fletcher", 2, [2, 2], restart=True, stop=30,
                                         step_at=1, step_answer="flag", final_gradient=True),
    "api_restart_stop_before": api_seed("bfgs", 2, [1, 2], grad=1, restart=True, stop=0,
                                        centres=[1, 2]),
    "api_bfgs_final_gradient_host": api_seed("bfgs", 3, [0, 1, -1], grad=1, limit=20,
                                             step=True, final_gradient=True, scales=[0, 1, 5]),
    "api_fletcher_final_gradient_limit": api_seed("fletcher", 2, [-1, 1], family=3, limit=2,
                                                  final_gradient=True),
    "api_lbfgs_final_gradient_forward": api_seed("lbfgs", 3, [2, -3, 0.5], family=9, limit=20,
                                                 differences="forward", final_gradient=True),
    "api_rosen_final_gradient_stop": api_seed("rosen", 2, [-1, 1], family=3, stop=5,
                                              final_gradient=True),
    "api_solve_final_gradient": api_seed("solve", 2, [-1, 1], family=3, limit=20,
                                         final_gradient=True),
    "api_short_options_limit_only": api_seed("newton", 2, [0.5, 2], limit=5, no_progress=True,
                                             grad=1, hesse=1, budget=1, size="max_iterations"),
    "api_short_options_before_step": api_seed("bfgs", 2, [-1, 1], family=3, limit=20, step=True,
                                              metric=True, final_gradient=True, max_steps=2,
                                              size="stop"),
    "api_short_options_before_max_runs": api_seed("sdescent", 2, [-1, 1], family=3,
                                                  restart=True, limit=3, max_runs=-1,
                                                  stop=50, size="memory"),
    "api_bad_size_newer": api_seed("fletcher", 2, [0, 1], limit=5, size="newer"),
    "api_bad_size_inside": api_seed("bfgs", 2, [0, 1], limit=5, size="inside_a_field"),
    "api_bad_size_zero": api_seed("lbfgs", 2, [0, 1], limit=5, size="zero",
                                  final_gradient=True),
    # a finite point with an infinite value: the final gradient is NaN
    "api_final_gradient_non_finite": api_seed("fletcher", 1, [2], radius=1, grad=1, limit=5,
                                              final_gradient=True),
    "api_final_gradient_no_variables": api_seed("fletcher", 0, [], limit=3,
                                                final_gradient=True),
    "api_restart_bound_non_finite": api_seed("sdescent", 1, ["inf"], restart=True, limit=5,
                                             max_runs=1),
    # nonlinear CG and Newton-CG, and Newton-CG's curvature from hessp, the
    # host's Hessian or differences of gradients
    "api_ncg_valley": api_seed("nonlinear_cg", 2, [-1, 1], family=3, limit=50, step=True,
                               tol_g=1e-6),
    "api_ncg_exact_quadratic": api_seed("nonlinear_cg", 4, [0, 1, -1, 2], grad=1, limit=20,
                                        scales=[0, 1, 5, 7], final_gradient=True),
    "api_ncg_forward_restart": api_seed("nonlinear_cg", 3, [2, -3, 0.5], family=8,
                                        restart=True, stop=40, differences="forward"),
    "api_ncg_hostile": api_seed("nonlinear_cg", 3, [0, 0.5, 2], rate=60, limit=20, grad=2,
                                table=(0, "nan", 1e-300, -1, 1e308, 1, "inf", "-inf")),
    "api_ncg_stop_before": api_seed("nonlinear_cg", 2, [2, 1], stop=0, centres=[2, 0]),
    "api_ncg_zero_gradient": api_seed("nonlinear_cg", 2, [1, 2], grad=5, limit=5),
    "api_newton_cg_differences": api_seed("newton_cg", 2, [-1, 1], family=3, limit=50,
                                          step=True, final_gradient=True),
    "api_newton_cg_hessian": api_seed("newton_cg", 3, [0, 1, 2], grad=1, hesse=1, limit=20,
                                      family=9, tol_g=1e-6, step=True),
    "api_newton_cg_hessp": api_seed("newton_cg", 4, [2, -3, 0.5, 1], grad=1, hesse=1, limit=20,
                                    family=3, hessp=1, final_gradient=True),
    "api_newton_cg_hessp_only": api_seed("newton_cg", 3, [1, 2, -1], family=0, limit=10,
                                         scales=[0, 4, 1], hessp=1, step=True),
    "api_newton_cg_hessp_hostile": api_seed("newton_cg", 3, [0, 0.5, 2], rate=60, limit=20,
                                            grad=2, hessp=3,
                                            table=(0, "nan", 1e-300, -1, 1e308, 1, "inf",
                                                   "-inf")),
    "api_newton_cg_hessp_concave": api_seed("newton_cg", 2, [1, 1], family=5, radius=4,
                                            limit=10, hessp=1, grad=1),
    "api_newton_cg_singular": api_seed("newton_cg", 3, [1, 2, 0.5], limit=5, hessp=5,
                                       grad=1),
    "api_newton_cg_restart_forward": api_seed("newton_cg", 3, [2, -3, 0.5], family=8,
                                              restart=True, limit=5, max_runs=4,
                                              differences="forward", hessp=4),
    "api_newton_cg_no_hessp_field": api_seed("newton_cg", 2, [-1, 1], family=3, limit=20,
                                             grad=1, hessp=1, size="final_gradient",
                                             final_gradient=True),
    "api_hessp_other_method": api_seed("bfgs", 2, [-1, 1], family=3, limit=20, hessp=1),
    # L-BFGS-B and solve in boxes: differences at a bound, the host's
    # gradient, a start outside, equal bounds, a box of one point, hostile
    # values, and the refusals (NaN and crossed bounds, a NaN start, bounds
    # given to a method that takes none).
    "api_lbfgsb_box_quadratic": api_seed("lbfgsb", 3, [0, 1, -1], limit=20, centres=[2, 1, -2],
                                         differences="forward",
                                         bounds=[(-1, 0.5), (0, 2), (1, 1)]),
    "api_lbfgsb_box_rosenbrock_gradient": api_seed(
        "lbfgsb", 4, [-1, 1, 0.5, 2], family=3, grad=1, limit=50, final_gradient=True,
        bounds=[(-3, 0.5), (-1, 2), (0, None), (None, 3)]),
    "api_lbfgsb_start_outside": api_seed("lbfgsb", 2, [2, -3], limit=20, differences="scaled",
                                         final_gradient=True, bounds=[(0, 1), (-1, 0)]),
    "api_lbfgsb_all_fixed": api_seed("lbfgsb", 2, [0, 2], limit=5, final_gradient=True,
                                     bounds=[(1, 1), (2, 2)]),
    "api_lbfgsb_all_fixed_restart": api_seed("lbfgsb", 2, [0, 2], limit=5, restart=True,
                                             max_runs=3, grad=1, final_gradient=True,
                                             bounds=[(1, 1), (2, 2)]),
    "api_lbfgsb_hostile": api_seed("lbfgsb", 3, [0, 0.5, 2], rate=60, limit=20, grad=2,
                                   bounds=[(-1, 1), (0, 1e8), (-3, 3)]),
    "api_lbfgsb_tiny_box": api_seed("lbfgsb", 2, [0, 0], family=1, limit=20,
                                    bounds=[(-1e-8, 1e-8), (5e-324, 1e-8)]),
    "api_lbfgsb_linear_to_corner": api_seed("lbfgsb", 3, [0, 0, 0], family=1, limit=20,
                                            scales=[1, 4, 0], bounds=[(-1, 1), (-3, 2), (0, 3)]),
    "api_solve_box": api_seed("solve", 2, [-1, 1], family=3, limit=20, final_gradient=True,
                              bounds=[(-3, 0.5), (-1, 2)]),
    "api_lbfgsb_nan_bound": api_seed("lbfgsb", 2, [0, 0], limit=5, bounds=[("nan", 1), (0, 1)]),
    "api_lbfgsb_crossed": api_seed("lbfgsb", 2, [0, 0], limit=5, bounds=[(0, 1), (2, 1)]),
    "api_lbfgsb_nan_start": api_seed("lbfgsb", 2, ["nan", 0], limit=5, bounds=[(0, 1), (0, 1)]),
    "api_bfgs_given_bounds": api_seed("bfgs", 2, [0, 0], limit=5, others=True,
                                      bounds=[(0, 1), (0, 1)]),
    # Found by fuzzing: L-BFGS-B with memory INT_MAX under restart (2m
    # overflowed, and the storage for m pairs was asked for at once); a start
    # of +-inf on an infinite bound, L-BFGS-B and solve (the differences
    # formed NaN points).
    "api_lbfgsb_memory_int_max": bytes.fromhex(
        "0b2f03b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4010108ff000000000b00"),
    "api_lbfgsb_infinite_start": bytes.fromhex(
        "0b2f03010108ff00003c000000020000000100000000000203a505060700000008037d7d7d060044"
        "06fcffffff030b2f4172e60b"),
    "api_solve_box_infinite_start": bytes.fromhex(
        "0b0802010108ff000300000000ffffffff00000100003a000002030405010d060708027676767676"
        "7676010600000100033651"),
}

# Inputs the fuzzer found, minimised, kept as they are.
SEEDS.update({
    # L-BFGS with the host's gradient on an overlaid plane (n = 1): the last
    # search takes a gradient at a trial after the lowest one, which it
    # accepts, and then ends by its gradient test; the final gradient is
    # the gradient the test took.
    "api_lbfgs_final_gradient_after_search": bytes.fromhex(
        "0b0a0100000abfbfbfbfbf010106ff010060b0000bfdfa0100c000000002030401"),
    # Pshenichny under restart with a limit of 2: the progress callback sets
    # the stop flag at the gate where the seventh run reaches its limit, and
    # that run's value equals the sixth's, so the repetition settles before
    # the flag is looked for.
    "api_restart_flag_at_settling_limit": bytes.fromhex("0b625f6820f455724088fd1f3fd46f7e4005000003"),
    # Newton-CG under restart with forward differences and the stop flag set
    # before the call: the first run ends by its gradient test before its
    # gate, the flag is found before a second run, and the final gradient is
    # the forward one the test passed on. The same input with BFGS and
    # L-BFGS (byte [1] 9 and 10).
    "api_newton_cg_restart_stop_after_gradient_test": bytes.fromhex(
        "0b17030101000008ff09000601b6bebebe0600eeeeeeeeeceeeeeeeeeeeeeeeeeeee0000000601b6"
        "bebebe06000000"),
    "api_bfgs_restart_stop_after_gradient_test": bytes.fromhex(
        "0b09030101000008ff09000601b6bebebe0600eeeeeeeeeceeeeeeeeeeeeeeeeeeee0000000601b6"
        "bebebe06000000"),
    "api_lbfgs_restart_stop_after_gradient_test": bytes.fromhex(
        "0b0a030101000008ff09000601b6bebebe0600eeeeeeeeeceeeeeeeeeeeeeeeeeeee0000000601b6"
        "bebebe06000000"),
})


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"wrote {len(SEEDS)} seeds to {out}")


if __name__ == "__main__":
    main()
