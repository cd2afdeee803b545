"""Starting klx714 for the bench scripts: free ports, the program image, the process."""
import json
import os
import socket
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def assemble(build, directory, program="tests/programs/retained_av.qil"):
    """The control program as prog.hex in directory."""
    subprocess.run([os.path.join(build, "qilasm"), "-o", os.path.join(directory, "prog.hex"),
                    os.path.join(ROOT, program)], check=True)


def start(build, directory):
    """klx714 on prog.hex in directory, simulated clock, GPIO in a folder of its own, output dropped."""
    env = dict(os.environ, KLX_SIMULATED_CLOCK="1", KLX_GPIO_ROOT=os.path.join(directory, "gpio"))
    os.makedirs(env["KLX_GPIO_ROOT"], exist_ok=True)
    return subprocess.Popen([os.path.join(build, "klx714"), "prog.hex"], cwd=directory, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def configure(build, directory, trend_logs, flush_ms, il_interval):
    """configuration.json (trend logs on, BACnet/IP on lo), trendlogs.json when trend_logs is a list, the
    program; the BACnet/IP port."""
    port = free_port()
    conf = {"il_conf": {"il_interval": il_interval, "bacstats_interval": 0, "default_log_path": ".",
                        "bsp_conf": {"IPPort": free_port()}},
            "bacnet_conf": {"extensions": {"trend_log": True, "segmentation": True},
                            "bip_conf": {"iface_name": "lo", "bacnet_port": port}}}
    with open(os.path.join(directory, "configuration.json"), "w") as f:
        json.dump(conf, f)
    if trend_logs is not None:
        with open(os.path.join(directory, "trendlogs.json"), "w") as f:
            json.dump({"flush_interval_ms": flush_ms, "trend_logs": trend_logs}, f)
    assemble(build, directory)
    return port
