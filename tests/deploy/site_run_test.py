#!/usr/bin/env python3
"""deploy/ansible end to end: three PCs of a site on this machine, each with its
own simulated bus, device store and work folder, two reached locally and one
over SSH; one PC has a device whose restore fails.

  site_run_test.py SOURCE_DIR BUSSIM FLASHLOADER

The plan (--check) touches no device; the run fails that PC alone, and the
site report names its device and its settings file; mended, the same command
finishes that PC alone; a third run, with a PC that cannot be reached first in
the inventory, changes nothing and names that PC while the others go on.
"""
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from site_fixture import CURRENT, Site, device  # noqa: E402

failures = []


def check(ok, what, detail=""):
    if not ok:
        failures.append(what + (f"\n{detail}" if detail else ""))
        print(f"FAILED: {what}", flush=True)
    return ok


def pcs_of(report):
    return {pc["host"]: pc for pc in report["pcs"]}


# What decides a device's fate: its mode, firmware and settings, and whether
# it was ever sent into its loader or restarted.
def fate(d):
    c = d["counters"]
    return (d["mode"], d["version"], d["address"], d["settings_digest"], d["flash_matches_image"],
            c["chunks"], c["reboots"], c["upgrades"])


def whole_as_before(pc, before):
    for bus, (now, then) in enumerate(zip(pc.devices(), before)):
        for d, b in zip(now, then):
            check(d["version"] == CURRENT and d["mode"] == "application" and d["flash_matches_image"]
                  and d["address"] == b["home_address"] and d["settings_digest"] == b["settings_digest"],
                  f"{pc.name} bus{bus} device at {b['home_address']} whole with its settings", str(d))


def main():
    source, bussim, flashloader = sys.argv[1:4]
    site = Site(source, bussim, flashloader)
    try:
        pc1 = site.add_pc("pc1", [device(17, 1017)])
        pc2 = site.add_pc("pc2", [device(17, 2017)])
        # Every restore record this device is sent is answered "postponed"
        # and not carried out, until the bus is mended.
        pc3 = site.add_pc("pc3", [device(17, 3017, faults="postpone=1-999999@0A")], connection="ssh")
        pcs = [pc1, pc2, pc3]
        three = site.inventory("site.yml", pcs)
        four = site.inventory("site-and-offline.yml", pcs, unreachable=["pc0"])
        # A canary, then a wave of two; a bound given as -e key=value is a string.
        waves = ["-e", '{"flashloader_waves": [1, 2]}', "-e", "flashloader_run_timeout=1800",
                 "-e", "flashloader_poll_interval=1"]
        before = {pc.name: pc.devices() for pc in pcs}

        # The plan: every PC lists its devices; none is touched.
        code, out, recap = site.run("-i", three, "--check", *waves)
        check(code == 0, f"--check exits 0 (got {code})", out)
        plan, summary = site.reports("site-plan")
        by_host = pcs_of(plan)
        for pc in pcs:
            check([d[0]["home_address"] for d in before[pc.name]] == [17], "scenario")
            got = by_host.get(pc.name, {})
            check(got.get("state") == "to upgrade" and [d["serial"] for d in got.get("devices", [])]
                  == [int(pc.name[2]) * 1000 + 17], f"the plan names {pc.name}'s device", str(got))
            check(recap.get(pc.name, {}).get("changed", 0) >= 1, f"--check: {pc.name} changed", out)
            check([fate(d) for bus in pc.devices() for d in bus]
                  == [fate(d) for bus in before[pc.name] for d in bus],
                  f"--check touched none of {pc.name}'s devices")
            check(not os.path.exists(pc.workdir), f"--check made no work folder on {pc.name}")
        check("Nothing needs a person." in summary, "the plan needs no person", summary)

        # The run: pc3's device is programmed but its settings cannot go back.
        command = ["-i", three, *waves]
        code, out, recap = site.run(*command)
        check(code == 2, f"the run exits 2, a PC failed (got {code})", out)
        check(recap.get("pc3", {}).get("failed") == 1, "pc3 failed", out)
        for pc in (pc1, pc2):
            check(recap.get(pc.name, {}).get("failed") == 0 and recap[pc.name].get("changed", 0) >= 1,
                  f"{pc.name} upgraded, not failed", out)
            whole_as_before(pc, before[pc.name])
        report, summary = site.reports()
        by_host = pcs_of(report)
        check(list(by_host) == ["pc1", "pc2", "pc3"], "the site report lists every PC", str(list(by_host)))
        failed = by_host["pc3"]
        deaf = [d for d in failed["devices"] if d["serial"] == 3017]
        check(failed["exit_code"] == 4 and failed["reachable"] is True, "pc3: exit code 4", str(failed))
        check(len(deaf) == 1 and deaf[0]["outcome"] == "settings not restored", "pc3's device not whole",
              str(failed))
        settings = deaf[0]["backup_file"] if deaf else ""
        check(settings.startswith(pc3.workdir + "/") and os.path.isfile(settings),
              "its settings file in pc3's work folder", settings)
        for name in ("pc1", "pc2"):
            check(by_host[name]["exit_code"] == 0 and [d["outcome"] for d in by_host[name]["devices"]]
                  == ["whole"], f"{name} whole in the site report", str(by_host[name]))
        needs = summary.split("Needs a person:\n", 1)[-1].split("PCs:\n", 1)[0]
        check(summary.split("\n")[1] == "Needs a person:" and needs.startswith("  pc3: ")
              and "SN 3017" in needs and settings in needs and "run the same command again" in needs
              and "pc1" not in needs and "pc2" not in needs,
              "the summary leads with pc3's device, its settings file and what finishes it", summary)
        with open(os.path.join(site.control, "site-reports", "pc3.json")) as f, \
                open(failed["report_on_pc"]) as g:
            check(f.read() == g.read(), "pc3's report delivered as the PC wrote it")

        # Mended, the same command finishes pc3 and changes nothing elsewhere.
        pc3.buses[0].command("mend all")
        code, out, recap = site.run(*command)
        check(code == 0, f"mended, the run exits 0 (got {code})", out)
        check(recap.get("pc3", {}).get("changed", 0) >= 1 and recap["pc3"].get("failed") == 0,
              "pc3 finished", out)
        for name in ("pc1", "pc2"):
            check(recap.get(name, {}).get("changed") == 0, f"{name} unchanged", out)
        for pc in pcs:
            whole_as_before(pc, before[pc.name])
        check(not os.path.exists(settings), "pc3's settings file gone once they are back", settings)
        report, summary = site.reports()
        check([pc["state"] for pc in report["pcs"]] == ["nothing to do", "nothing to do", "upgraded"],
              "the site report: pc3 upgraded", summary)

        # Again, with a PC that cannot be reached ahead of them all: it is
        # named; the others run, and nothing changes.
        code, out, recap = site.run("-i", four, *waves)
        check(code == 4, f"with a PC not reached the run exits 4 (got {code})", out)
        check(recap.get("pc0", {}).get("unreachable") == 1, "pc0 unreachable", out)
        for pc in pcs:
            r = recap.get(pc.name, {})
            check(r.get("changed") == 0 and r.get("failed") == 0 and r.get("ok", 0) > 0,
                  f"{pc.name} ran and changed nothing", out)
        report, summary = site.reports()
        by_host = pcs_of(report)
        check(list(by_host) == ["pc0", "pc1", "pc2", "pc3"] and by_host["pc0"]["reachable"] is False
              and by_host["pc0"]["state"] == "not reached", "the site report names pc0 as not reached",
              str(report))
        for pc in pcs:
            got = by_host[pc.name]
            check(got["reachable"] is True and got["exit_code"] == 0
                  and [d["outcome"] for d in got["devices"]] == ["current"],
                  f"{pc.name} current in the site report", str(got))
        check("  pc0: not reached" in summary.split("PCs:\n", 1)[0], "the summary names pc0 first", summary)
    finally:
        site.close()
    if failures:
        print(f"\n{len(failures)} check(s) failed:\n" + "\n".join(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
