"""Time and peak memory of receiver calls whose registry file is hostile.

    QV_LIB=build/release/quandralveth_dicore.so /usr/bin/python3 bench/bench_hostile_registry.py

Each case runs in a child process of its own (peak memory is per process),
under an address-space limit and a timeout so that a library which reads
without bound stops there instead of taking the machine with it. Printed per
case: wall time of the call, the child's peak resident memory, and how the
child ended.
"""
import base64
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
CALLS = 4


def registry_path(root, aid):
    padded = f"{aid:010d}"
    return os.path.join(root, padded[:2], padded[2:4], f"{aid}.json")


def child(root, calls):
    lib = ctypes.CDLL(os.environ["QV_LIB"])
    out = ctypes.create_string_buffer(1 << 16)

    def call(fn, req):
        fn.restype = ctypes.c_int32
        fn.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
        req = json.dumps(req).encode()
        t0 = time.perf_counter()
        n = fn(req, len(req), out, len(out))
        elapsed = time.perf_counter() - t0
        assert n > 0, n
        return out.raw[:n], elapsed

    # A heartbeat from a sender without a root. The receivers below lack its
    # template, look for the file on every call, and save nothing, so the
    # hostile object stays in place for every call.
    for _ in range(2):
        heartbeat, _ = call(lib.qv_fusion_run_json_v1, {"ctx_id": 4_000_000, "raw_input": TEXT})
    assert heartbeat[0] == 127
    packet = base64.b64encode(heartbeat).decode()
    times = []
    for i in range(calls):
        _, t = call(lib.qv_fusion_decompress_json_v1,
                    {"ctx_id": 5_000_000 + i, "packet_b64": packet, "registry_root": root})
        times.append(t)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"first_s": times[0], "rest_s": sum(times[1:]) / (len(times) - 1), "peak_kib": peak}))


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
    elif name.startswith("garbage 60 MiB"):
        with open(path, "wb") as f:
            f.write(b"x" * (60 << 20))
    elif name == "no file":
        pass
    else:
        raise ValueError(name)


def parent():
    for name in ("no file", "sparse 1 GiB", "/dev/zero symlink", "garbage 60 MiB, settled"):
        with tempfile.TemporaryDirectory(prefix="qv-hostile-") as root:
            make(name, root)
            if name.endswith("settled"):
                time.sleep(3)  # unusable files are remembered once their times lie 2 s back

            def limit():
                resource.setrlimit(resource.RLIMIT_AS, (LIMIT_BYTES, LIMIT_BYTES))

            t0 = time.perf_counter()
            try:
                p = subprocess.run([sys.executable, __file__, "--child", name, root], preexec_fn=limit,
                                   capture_output=True, text=True, timeout=TIMEOUT_S)
                wall = time.perf_counter() - t0
                if p.returncode == 0:
                    r = json.loads(p.stdout.strip().splitlines()[-1])
                    print(f"{name:24s} first call {r['first_s'] * 1e3:9.2f} ms  next {CALLS - 1} calls "
                          f"{r['rest_s'] * 1e3:9.2f} ms each  peak RSS {r['peak_kib'] / 1024:8.1f} MiB")
                else:
                    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
                    print(f"{name:24s} child ended with {p.returncode} after {wall:.1f} s "
                          f"(largest child peak RSS so far {peak / 1024:.0f} MiB): {p.stderr.strip()[-120:]}")
            except subprocess.TimeoutExpired:
                print(f"{name:24s} no answer within {TIMEOUT_S} s")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[3], CALLS)
    else:
        parent()
