#!/usr/bin/python3
"""The web view in a real browser: headless Chromium driven by Selenium, against a coordinator
with --http and three reference slaves, all inside a network namespace of its own (the script
makes it with unshare and brings up its loopback; a browser runs nowhere else).

The page without the token says how to get in; with it, it lists the three slaves; a request
submitted from its form grows to 100% and the canvas's pixels equal the slave's own render;
a second request is cancelled from the page.

Usage: web_view_test.py BUILD_DIR SOURCE_DIR [SCREENSHOT.png]. Exit 77 (skipped) when no
namespace can be made or Selenium is missing."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

COORDINATOR = "127.0.8.225"  # the kHttpBrowser row of tests/testing/addresses.h
BROADCAST = "127.0.8.231"
SLAVES = ["127.0.8.228", "127.0.8.229", "127.0.8.230"]
PORT = 8080
TOKEN = "feedc0de" * 4


def in_namespace():
    if os.environ.get("DRYX_WEB_VIEW_NETNS") == "1":
        return None
    # Without the right to make a namespace, or without the browser, the test cannot run here.
    if subprocess.call(["unshare", "--net", "true"], stderr=subprocess.DEVNULL) != 0:
        print("web_view_test: cannot make a network namespace (not root?)")
        return 77
    for program in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not os.access(program, os.X_OK):
            print("web_view_test: %s is not installed" % program)
            return 77
    env = dict(os.environ, DRYX_WEB_VIEW_NETNS="1")
    args = " ".join("'" + a.replace("'", "'\\''") + "'" for a in [sys.executable] + sys.argv)
    try:
        return subprocess.call(["unshare", "--net", "sh", "-c", "ip link set lo up && exec " + args],
                               env=env)
    except OSError:
        return 77


def read_png_rgb(path):
    """An 8-bit RGB PNG's rows as one bytes object (the five filter types undone)."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width, height = 8, b"", 0, 0
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour == 2, "not 8-bit RGB"
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    raw = zlib.decompress(idat)
    stride = 3 * width
    out = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line
        prev = line
    return width, height, bytes(out)


def wait_for(what, condition, timeout):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    screenshot = sys.argv[3] if len(sys.argv) > 3 else ""
    # The first request's size (a larger one for the README's screenshot).
    first_w, first_h = os.environ.get("DRYX_WEB_VIEW_SIZE", "120x90").split("x")
    try:
        from selenium import webdriver
        from selenium.webdriver.common.by import By
    except ImportError:
        print("web_view_test: python3-selenium is not installed")
        return 77
    scenes = os.path.join(source, "examples", "scenes")
    work = tempfile.mkdtemp(prefix="dryx-web-view-")
    processes = []
    driver = None
    try:
        with open(os.path.join(work, "token"), "w") as f:
            f.write(TOKEN + "\n")
        slave = os.path.join(build, "slave", "dryx-slave")
        reference = os.path.join(work, "reference.png")
        subprocess.check_call([slave, "--render-to", reference, "--width", first_w, "--height", first_h,
                               "--aa", "0.3", os.path.join(scenes, "room.ryx")],
                              stdout=subprocess.DEVNULL)
        log = open(os.path.join(work, "coordinator.log"), "w")
        coordinator = subprocess.Popen(
            [os.path.join(build, "src", "app", "dryx-coordinator"), "--console", "--quiet",
             "--bind", COORDINATOR, "--broadcast", BROADCAST, "--http", "%s:%d" % (COORDINATOR, PORT),
             "--http-token-file", os.path.join(work, "token"), "--state", os.path.join(work, "state")],
            stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
        processes.append(coordinator)
        wait_for("the web view's line",
                 lambda: "Web view: " in open(os.path.join(work, "coordinator.log")).read(), 10)
        for i, address in enumerate(SLAVES):
            processes.append(subprocess.Popen(
                [slave, "--address", address, "--power", str(i + 1), "--coordinator", COORDINATOR,
                 "--row-delay-ms", "30"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=" + os.environ.get("DRYX_WEB_VIEW_WINDOW", "1100,1400"), "--user-data-dir=" + os.path.join(work, "profile")]:
            options.add_argument(arg)
        service = webdriver.ChromeService(executable_path="/usr/bin/chromedriver") \
            if hasattr(webdriver, "ChromeService") else webdriver.chrome.service.Service("/usr/bin/chromedriver")
        driver = webdriver.Chrome(service=service, options=options)
        base = "http://%s:%d/" % (COORDINATOR, PORT)

        # Without the token: how to get in.
        driver.get(base)
        login = driver.find_element(By.ID, "login")
        wait_for("the login note", lambda: login.is_displayed(), 10)
        assert "Web view: http://HOST:PORT/?token=" in login.text, login.text

        # With it: the three slaves.
        driver.get(base + "?token=" + TOKEN)
        wait_for("three slaves", lambda: len(driver.find_elements(By.CSS_SELECTOR, "#slaves tbody tr")) == 3, 15)
        listed = sorted(e.text.split()[0] for e in driver.find_elements(By.CSS_SELECTOR, "#slaves tbody tr"))
        assert listed == SLAVES, listed

        def submit(files, width, height, threshold=""):
            form = driver.find_element(By.ID, "submit")
            form.find_element(By.NAME, "files").send_keys("\n".join(files))
            for name, value in [("width", width), ("height", height), ("threshold", threshold)]:
                box = form.find_element(By.NAME, name)
                box.clear()
                box.send_keys(value)
            form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()

        # The list is drawn anew on every refresh, so it is read in one go by the page's script.
        def request_state(n):
            return driver.execute_script(
                "const b = document.querySelector('.request[data-id=\"' + arguments[0] + '\"]');"
                "return b ? [b.querySelector('.percent').textContent, b.dataset.outcome] : null;", n)

        def click_cancel(n):
            from selenium.common.exceptions import StaleElementReferenceException
            for _ in range(20):
                try:
                    driver.find_element(By.CSS_SELECTOR, '.request[data-id="%d"] .cancel' % n).click()
                    return
                except StaleElementReferenceException:
                    continue
            raise AssertionError("the cancel button kept being redrawn")

        submit([os.path.join(scenes, "room-materials.inc"), os.path.join(scenes, "room.ryx")],
               first_w, first_h, "0.3")
        wait_for("request 1 at 100%", lambda: (request_state(1) or [""])[0] == "100%", 60)
        canvas = driver.find_element(By.ID, "picture")
        wait_for("the whole picture", lambda: canvas.get_attribute("data-done") == "1", 10)
        rgba = driver.execute_script(
            "const c = document.getElementById('picture');"
            "return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data);")
        width, height, rgb = read_png_rgb(reference)
        painted = bytes(v for i, v in enumerate(rgba) if i % 4 != 3)
        assert (width, height) == (int(first_w), int(first_h))
        assert painted == rgb, "the canvas differs from the slave's own render"
        driver.find_element(By.ID, "show-strips").click()
        if screenshot:
            driver.save_screenshot(screenshot)

        # A second, slow request, cancelled from the page.
        submit([os.path.join(scenes, "spheres.ryx")], "64", "3000")
        wait_for("request 2 rendering",
                 lambda: (request_state(2) or ["0%"])[0] not in ("0%", "100%"), 30)
        click_cancel(2)
        wait_for("request 2 cancelled", lambda: (request_state(2) or ["", ""])[1] == "cancelled", 20)

        # The state directory's history lists both ended requests, each with its outcome.
        def history():
            return driver.execute_script(
                "return Array.from(document.querySelectorAll('#history tbody tr'))"
                ".map((r) => [r.dataset.id, r.children[3].textContent]);")
        wait_for("the history of both requests", lambda: len(history()) == 2, 10)
        assert driver.find_element(By.ID, "history-section").is_displayed()
        kept = history()
        assert kept[0][0] == "2" and kept[0][1].startswith("cancelled"), kept
        assert kept[1] == ["1", "finished"], kept
        print("web_view_test: the page listed 3 slaves, painted request 1 exactly, cancelled request 2,"
              " listed both in the history")
        return 0
    except Exception:
        if driver is not None:
            print("web_view_test: the page's console:")
            for entry in driver.get_log("browser"):
                print("  ", entry.get("message", entry))
            print(driver.find_element(By.ID, "requests").text)
        raise
    finally:
        if driver is not None:
            driver.quit()
        for p in processes:
            p.terminate()
        for p in processes:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        if os.environ.get("DRYX_WEB_VIEW_KEEP") != "1":
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    code = in_namespace()
    sys.exit(main() if code is None else code)
