"""Time and peak memory of one sender call whose registry file is hostile.

    QV_LIB=build/release/quandralveth_dicore.so /usr/bin/python3 bench/bench_hostile_registry.py

Each case runs in a child process of its own (peak memory is per process),
under an address-space limit and a timeout so that a library which reads
without bound stops there instead of taking the machine with it. Printed per
case: wall time of the call, the child's peak resident memory, and how the
child ended.
"""
import ctypes
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

LIMIT_BYTES = 6 << 30  # address space of a child
TIMEOUT_S = 120
TEXT = "7;dev.ok.AYvP5WgA|t1>OK.Cel:w7e|t2>OK.Pa:1|"
CALLS = 3


def registry_path(root, aid):
    padded = f"{aid:010d}"
    return os.path.join(root, padded[:2], padded[2:4], f"{aid}.json")


def child(root, calls):
    lib = ctypes.CDLL(os.environ["QV_LIB"])
    fn = lib.qv_fusion_run_json_v1
    fn.restype = ctypes.c_int32
    fn.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
    out = ctypes.create_string_buffer(1 << 16)
    times = []
    for i in range(calls):
        # A fresh context each time, so every call looks for the file again.
        req = json.dumps({"ctx_id": 5_000_000 + i, "raw_input": TEXT, "registry_root": root}).encode()
        t0 = time.perf_counter()
        n = fn(req, len(req), out, len(out))
        times.append(time.perf_counter() - t0)
        assert n > 0 and out.raw[0] == 63, n
        make(case_name, root)  # the call's save replaced the hostile object
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"first_s": times[0], "mean_s": sum(times) / len(times), "peak_kib": peak}))


def make(name, root):
    path = registry_path(root, 7)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path):
        os.unlink(path)
    if name == "sparse 1 GiB":
        with open(path, "wb") as f:
            f.truncate(1 << 30)
    elif name == "/dev/zero symlink":
        os.symlink("/dev/zero", path)
    elif name == "garbage 60 MiB":
        with open(path, "wb") as f:
            f.write(b"x" * (60 << 20))
    elif name == "no file":
        pass
    else:
        raise ValueError(name)


def parent():
    for name in ("no file", "sparse 1 GiB", "/dev/zero symlink", "garbage 60 MiB"):
        with tempfile.TemporaryDirectory(prefix="qv-hostile-") as root:
            make(name, root)

            def limit():
                resource.setrlimit(resource.RLIMIT_AS, (LIMIT_BYTES, LIMIT_BYTES))

            t0 = time.perf_counter()
            try:
                p = subprocess.run([sys.executable, __file__, "--child", name, root], preexec_fn=limit,
                                   capture_output=True, text=True, timeout=TIMEOUT_S)
                wall = time.perf_counter() - t0
                if p.returncode == 0:
                    r = json.loads(p.stdout.strip().splitlines()[-1])
                    print(f"{name:20s} first call {r['first_s'] * 1e3:9.2f} ms  mean of {CALLS} "
                          f"{r['mean_s'] * 1e3:9.2f} ms  peak RSS {r['peak_kib'] / 1024:8.1f} MiB")
                else:
                    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
                    print(f"{name:20s} child ended with {p.returncode} after {wall:.1f} s "
                          f"(largest child peak RSS so far {peak / 1024:.0f} MiB): {p.stderr.strip()[-120:]}")
            except subprocess.TimeoutExpired:
                print(f"{name:20s} no answer within {TIMEOUT_S} s")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        case_name = sys.argv[2]
        child(sys.argv[3], CALLS)
    else:
        parent()
