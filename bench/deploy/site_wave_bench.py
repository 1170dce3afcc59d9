#!/usr/bin/env python3
"""Three PCs in one wave against the slowest PC alone, through run-site.

  site_wave_bench.py SOURCE_DIR BUSSIM FLASHLOADER [--ssh]

Three PCs on this machine, each with its own bus: one, two and three devices
(the last is the slowest). Each measurement starts from fresh buses: first the
slowest PC alone (--limit), then all three in one wave (flashloader_waves
[3]). Prints the wall time of each run-site and their ratio; with --ssh the
slowest PC is reached over SSH to an sshd of the bench's own. A figure, not a
pass or fail.
"""
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "deploy"))
from site_fixture import Site, device  # noqa: E402


def measure(source, bussim, flashloader, over_ssh, alone):
    site = Site(source, bussim, flashloader)
    try:
        pcs = [site.add_pc(f"pc{n}", [''.join(device(16 + k, n * 1000 + 16 + k) for k in range(n))],
                           connection="ssh" if over_ssh and n == 3 else "local")
               for n in (1, 2, 3)]
        inventory = site.inventory("site.yml", pcs)
        args = ["-i", inventory, "-e", '{"flashloader_waves": [3]}']
        if alone:
            args += ["--limit", "pc3"]
        code, out, _ = site.run(*args)
        if code != 0:
            print(out)
            raise SystemExit(f"run-site exited {code}")
        return site.last_seconds
    finally:
        site.close()


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    source, bussim, flashloader = sys.argv[1:4]
    over_ssh = "--ssh" in sys.argv[4:]
    alone = measure(source, bussim, flashloader, over_ssh, alone=True)
    print(f"the slowest PC alone (3 devices):        {alone:6.1f} s", flush=True)
    wave = measure(source, bussim, flashloader, over_ssh, alone=False)
    print(f"three PCs in one wave (1, 2, 3 devices): {wave:6.1f} s")
    print(f"one wave / the slowest alone:            {wave / alone:6.2f}")


if __name__ == "__main__":
    main()
