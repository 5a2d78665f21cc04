"""Headless Chromium driven through Debian's own packages: python3-selenium and
chromium-driver (/usr/bin/chromedriver), with chromium found on PATH or in
$CHROMIUM. Nothing comes from npm.

    with Browser(width=1280, height=900, scheme="light") as b:
        b.open("http://127.0.0.1:8080/")
        b.problems()        # accessibility findings on the page shown
        b.requests()        # every URL the browser asked for so far

Every host name resolves to nothing (--host-resolver-rules), so the browser
reaches only addresses given as IP literals; the tests give loopback ones.
The sandbox is turned off only when running as root, where Chromium refuses
to start with it."""
import json
import os
import pathlib
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

HERE = pathlib.Path(__file__).resolve().parent
CHECKS = (HERE / "a11y.js").read_text(encoding="utf-8")


def find_chromium():
    for name in (os.environ.get("CHROMIUM"), "chromium", "chromium-browser"):
        if name and shutil.which(name):
            return shutil.which(name)
    raise RuntimeError("chromium is not installed (scripts/install-deps.sh --test)")


def find_driver():
    for name in (os.environ.get("CHROMEDRIVER"), "chromedriver", "/usr/bin/chromedriver"):
        if name and shutil.which(name):
            return shutil.which(name)
    raise RuntimeError("chromedriver is not installed (package chromium-driver; scripts/install-deps.sh --test)")


class Browser:
    def __init__(self, width=1280, height=900, scheme="light"):
        self.profile = tempfile.mkdtemp(prefix="qv-chromium-")
        o = webdriver.ChromeOptions()
        o.binary_location = find_chromium()
        for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
                  f"--user-data-dir={self.profile}", f"--window-size={width},{height}",
                  f"--blink-settings=preferredColorScheme={0 if scheme == 'dark' else 1}"):
            o.add_argument(a)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            o.add_argument("--no-sandbox")
        o.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        try:
            self.driver = webdriver.Chrome(service=Service(find_driver()), options=o)
        except Exception:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        self.driver.set_page_load_timeout(30)
        # The viewport exactly (a headless window is never narrower than 500).
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": scheme}]})
        self.asked = []
        self.console = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def open(self, url):
        self.driver.get(url)
        self.settle()

    def settle(self):
        """Waits for the page's load event and for the images in view to
        finish (lazy ones below the fold do not start)."""
        WebDriverWait(self.driver, 20).until(lambda d: d.execute_script(
            "return document.readyState === 'complete' && [...document.images].every("
            "i => i.complete || i.getBoundingClientRect().top > innerHeight)"))

    def click_and_wait(self, element):
        """Clicks an element that leads to another page and waits for that page."""
        old = self.driver.find_element("tag name", "html")
        element.click()
        WebDriverWait(self.driver, 20).until(lambda d: not _alive(old))
        self.settle()

    def _drain(self):
        for e in self.driver.get_log("performance"):
            m = json.loads(e["message"])["message"]
            if m.get("method") == "Network.requestWillBeSent":
                self.asked.append(m["params"]["request"]["url"])
        for e in self.driver.get_log("browser"):
            if e.get("level") == "SEVERE":
                self.console.append(e["message"])

    def requests(self):
        self._drain()
        return list(self.asked)

    def console_errors(self):
        self._drain()
        return list(self.console)

    def problems(self):
        """The accessibility findings of a11y.js on the page shown."""
        return self.driver.execute_script(CHECKS)

    def broken_images(self):
        return self.driver.execute_script(
            "return [...document.images].filter(i => i.isConnected && i.complete && i.naturalWidth === 0"
            " && getComputedStyle(i).opacity !== '0').length")

    def screenshot(self, path):
        self.driver.save_screenshot(str(path))


def _alive(element):
    try:
        element.is_enabled()
        return True
    except Exception:
        return False
