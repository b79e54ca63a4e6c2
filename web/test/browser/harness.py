"""Starting web/serve.py and headless Chromium for the browser tests and
the web benchmark (bench/web/run)."""
import contextlib
import os
import subprocess

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

WEB = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Calls kavoChecks[name](...args) in the checks page and hands back its
# result, or what it threw.
CHECK = """
    const done = arguments[arguments.length - 1];
    const [name, args] = [arguments[0], arguments[1]];
    const wait = () => window.kavoChecks ? window.kavoChecks[name](...args).then(done,
        (error) => done({ thrown: String(error && error.stack || error) })) : setTimeout(wait, 20);
    wait();
"""


@contextlib.contextmanager
def server(mounts, log=None):
    """web/ served on a free port, with {prefix: folder} beside it; yields
    its base URL (no trailing slash)."""
    command = ["/usr/bin/python3", os.path.join(WEB, "serve.py"), "--root", WEB, "--port", "0"]
    for prefix, folder in mounts.items():
        command += ["--mount", f"{prefix}={folder}"]
    if log:
        command += ["--log", log]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        if not line.startswith("serving "):
            raise RuntimeError(f"web/serve.py did not start: {line!r}")
        yield line.split()[1].rstrip("/")
    finally:
        process.terminate()
        process.wait(10)


@contextlib.contextmanager
def chromium(profile, script_timeout=240):
    """Headless Chromium with a fresh profile folder, driven by chromedriver."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:  # Chromium's sandbox refuses root
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_script_timeout(script_timeout)
        yield driver
    finally:
        driver.quit()


def run_check(driver, base, name, *args):
    """kavoChecks.NAME(...args) in web/test/pages/, its result."""
    driver.get(base + "/test/pages/")
    result = driver.execute_async_script(CHECK, name, list(args))
    if isinstance(result, dict) and "thrown" in result:
        raise AssertionError(result["thrown"])
    return result
