"""A site of PCs on this one machine, for the deploy/ansible tests and bench.

Each PC is an inventory host with its own folder: its simulated buses
(bussim, each with its link, state file and control pipe), its device store
and its work folder. A PC is reached with ansible_connection=local, or over
real SSH to an sshd started here on a free loopback port with a throwaway key;
a PC that cannot be reached points at a loopback port nothing listens on.
run-site is run from the site's control folder, as a person would.
"""
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

CURRENT = "2.00.13"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def device(address, serial, version="2.00.10", faults=""):
    """A scenario's device whose upgrade resets its settings, so that the
    restore matters."""
    return (f'device address={address} product=20 version={version} serial={serial} '
            f'model=QRF-TC-2000 name="Zone {serial}" {faults}\n'
            f'member 3.1.1 u16 {200 + serial % 100} reset=200\n'
            f'member 4.1.1 text "Loop {serial}" reset=""\n'
            'fault settings-reset\n')


class Bus:
    def __init__(self, folder, name, scenario, bussim, image):
        self.link = os.path.join(folder, name)
        self.state_path = self.link + ".json"
        self.control = self.link + ".control"
        scenario_path = self.link + ".scn"
        with open(scenario_path, "w") as f:
            f.write(scenario)
        self.log = open(self.link + ".log", "w")
        self.process = subprocess.Popen(
            [bussim, "--fast", "--link", self.link, "--scenario", scenario_path, "--image", image,
             "--state", self.state_path, "--control", self.control],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not (os.path.islink(self.link) and os.path.exists(self.control)):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"bussim did not come up at {self.link}")
            time.sleep(0.02)

    def state(self):
        """The simulator's state now: it writes it on SIGUSR1."""
        try:
            os.unlink(self.state_path)
        except FileNotFoundError:
            pass
        self.process.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with open(self.state_path) as f:
                    text = f.read()
                if text.endswith("\n}\n"):
                    return json.loads(text)
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        raise RuntimeError(f"no state from bussim at {self.link}")

    def command(self, line):
        """One line to the control pipe ("mend all")."""
        fd = os.open(self.control, os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class Pc:
    def __init__(self, site, name, scenarios, connection):
        self.name = name
        self.folder = os.path.join(site.folder, name)
        self.workdir = os.path.join(self.folder, "work")
        self.store = os.path.join(self.folder, "devices.sqlite")
        self.connection = connection
        os.makedirs(self.folder)
        self.buses = [Bus(self.folder, f"bus{i}", s, site.bussim, site.image)
                      for i, s in enumerate(scenarios)]

    def host_vars(self, site):
        v = {"flashloader_workdir": self.workdir,
             "flashloader_ports": [b.link for b in self.buses],
             "flashloader_environment": {"FLASHLOADER_STORE": self.store}}
        if self.connection == "local":
            v["ansible_connection"] = "local"
        else:
            v.update(site.ssh_vars(site.sshd_port))
        return v

    def devices(self):
        """Every device of the PC's buses as bussim has it now, by bus."""
        return [bus.state()["devices"] for bus in self.buses]


class Site:
    def __init__(self, source, bussim, flashloader):
        self.source = source
        self.bussim = bussim
        self.flashloader = flashloader
        self.image = os.path.join(source, "package", "firmware", "sample.hex")
        self.run_site = os.path.join(source, "deploy", "ansible", "run-site")
        self.folder = tempfile.mkdtemp(prefix="flashloader-site.")
        self.control = os.path.join(self.folder, "control")
        os.makedirs(self.control)
        self.pcs = []
        self.sshd = None
        self.sshd_port = None
        self.env = dict(os.environ, LC_ALL="C.UTF-8", ANSIBLE_NOCOLOR="1", ANSIBLE_FORCE_COLOR="0",
                        HOME=os.environ.get("HOME", "/root"))
        for key in [k for k in self.env if k.startswith("ANSIBLE_") and k not in
                    ("ANSIBLE_NOCOLOR", "ANSIBLE_FORCE_COLOR")]:
            del self.env[key]

    def add_pc(self, name, scenarios, connection="local"):
        if connection == "ssh" and self.sshd is None:
            self.start_sshd()
        pc = Pc(self, name, scenarios, connection)
        self.pcs.append(pc)
        return pc

    # An sshd of the test's own: its config, host key and authorized key in
    # the site's folder, on a free loopback port; no system service.
    def start_sshd(self):
        keys = os.path.join(self.folder, "ssh")
        os.makedirs(keys)
        for key in ("host_key", "id"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            os.path.join(keys, key)], check=True)
        shutil.copy(os.path.join(keys, "id.pub"), os.path.join(keys, "authorized_keys"))
        self.sshd_port = free_port()
        config = os.path.join(keys, "sshd_config")
        with open(config, "w") as f:
            f.write(f"ListenAddress 127.0.0.1\nPort {self.sshd_port}\n"
                    f"HostKey {keys}/host_key\nPidFile {keys}/sshd.pid\n"
                    f"AuthorizedKeysFile {keys}/authorized_keys\n"
                    "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                    "Subsystem sftp /usr/lib/openssh/sftp-server\n")
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # its privilege separation folder
        self.sshd_log = open(os.path.join(keys, "sshd.log"), "w")
        self.sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                     stdout=self.sshd_log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.sshd_port), 1).close()
                break
            except OSError:
                if self.sshd.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("sshd did not come up: see " + keys + "/sshd.log")
                time.sleep(0.05)

    def ssh_vars(self, port):
        keys = os.path.join(self.folder, "ssh")
        return {"ansible_connection": "ssh", "ansible_host": "127.0.0.1", "ansible_port": port,
                "ansible_user": pwd.getpwuid(os.geteuid()).pw_name,
                "ansible_ssh_private_key_file": os.path.join(keys, "id"),
                # No master connection left behind once the test ends.
                "ansible_ssh_args": "-o ControlMaster=no",
                "ansible_ssh_common_args": "-o StrictHostKeyChecking=accept-new -o UserKnownHostsFile="
                                           + os.path.join(self.folder, "known_hosts")}

    def inventory(self, name, pcs, unreachable=()):
        """An inventory file (YAML) of these PCs; each name in `unreachable`
        comes first, pointing at a loopback port nothing listens on."""
        hosts = {}
        for host in unreachable:
            v = self.ssh_vars(free_port())
            v["ansible_ssh_common_args"] += " -o ConnectTimeout=5"
            hosts[host] = v
        for pc in pcs:
            hosts[pc.name] = pc.host_vars(self)
        inventory = {"all": {"hosts": hosts, "vars": {
            "flashloader_binary": self.flashloader,
            "flashloader_poll_interval": 1,
            "flashloader_run_timeout": 1800,
            "ansible_python_interpreter": "/usr/bin/python3"}}}
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            json.dump(inventory, f, indent=1)  # JSON is YAML
        return path

    def run(self, *args, timeout=1800):
        """run-site with these options from the control folder: its exit code,
        its output, and the recap per host."""
        started = time.monotonic()
        p = subprocess.run([self.run_site, *args], cwd=self.control, env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)
        self.last_seconds = time.monotonic() - started
        recap = {}
        for m in re.finditer(r"^(\S+)\s+:\s+((?:\w+=\d+\s*)+)$", p.stdout, re.M):
            recap[m.group(1)] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2))}
        return p.returncode, p.stdout, recap

    def reports(self, name="site-report"):
        folder = os.path.join(self.control, "site-reports")
        with open(os.path.join(folder, name + ".json")) as f:
            report = json.load(f)
        with open(os.path.join(folder, name + ".txt")) as f:
            summary = f.read()
        return report, summary

    def close(self):
        for pc in self.pcs:
            for bus in pc.buses:
                bus.stop()
        if self.sshd is not None:
            self.sshd.terminate()
            self.sshd.wait(30)
            self.sshd_log.close()
        shutil.rmtree(self.folder, ignore_errors=True)
