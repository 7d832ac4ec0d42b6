"""Debian's chromium, headless, driven through Debian's chromedriver with Selenium, and what the
browser itself saw: the DevTools events of the open tab (responses, WebSocket frames, dialogs)
from chromedriver's performance log, and files it saved as downloads."""

import base64
import dataclasses
import json
import os
import shutil
import signal
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, UnexpectedAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from running_server import die_with_parent


@dataclasses.dataclass
class Browser:
    driver: webdriver.Chrome = None
    folder: str = ""  # the profile, the home the browser sees, and its downloads
    downloads: str = ""
    tab: str = ""  # the handle of the tab the test works in
    events: list = dataclasses.field(default_factory=list)  # the tab's DevTools events, in order
    # What the tab's next prompts are answered with, in turn; once none is left they are dismissed.
    prompt_answers: list = dataclasses.field(default_factory=list)


def program(name):
    path = shutil.which(name)
    if not path:
        raise RuntimeError(f"{name} is not on PATH: run scripts/install-deps")
    return path


def start_browser(microphone_wav):
    """One browser for the whole run, with a microphone that plays microphone_wav over and
    over, granted without asking."""
    folder = tempfile.mkdtemp(prefix="velmora-chromium-")
    browser = Browser(folder=folder, downloads=os.path.join(folder, "downloads"))
    try:
        os.mkdir(browser.downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = program("chromium")
        for arg in [
                "--headless=new",
                f"--user-data-dir={os.path.join(folder, 'profile')}",
                "--disable-gpu",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--no-first-run",
                "--no-default-browser-check",
                "--use-fake-device-for-media-stream",
                "--use-fake-ui-for-media-stream",
                f"--use-file-for-fake-audio-capture={microphone_wav}",
        ]:
            options.add_argument(arg)
        # Chromium's sandbox needs an unprivileged user; as root it refuses to start without this.
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        options.add_experimental_option("perfLoggingPrefs", {"enableNetwork": True, "enablePage": True})
        # A dialog stays open until the test answers it (see answering_dialogs).
        options.set_capability("unhandledPromptBehavior", "ignore")
        # The path given, so that Selenium never looks for a driver of its own. The browser gets
        # the private folder as its home too: its crash reports and settings stay in there.
        private_home = {"HOME": folder, "XDG_CONFIG_HOME": folder, "XDG_CACHE_HOME": folder}
        service = Service(program("chromedriver"), env={**os.environ, **private_home},
                          popen_kw={"preexec_fn": die_with_parent})
        browser.driver = webdriver.Chrome(service=service, options=options)
        browser.driver.set_script_timeout(120)
        browser.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                       {"behavior": "allow", "downloadPath": browser.downloads})
        return browser
    except BaseException:
        stop_browser(browser)
        raise


def processes_using(folder):
    """Ids of the processes whose command line names the folder: the browser's."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if folder.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def stop_browser(browser):
    """Quits the browser and chromedriver, ends any of the browser's processes that outlive
    them, and removes the private folder."""
    if browser.driver is not None:
        try:
            browser.driver.quit()
        except Exception:
            pass
        process = browser.driver.service.process
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
    end = time.monotonic() + 10
    while processes_using(browser.folder) and time.monotonic() < end:
        time.sleep(0.1)
    for pid in processes_using(browser.folder):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    shutil.rmtree(browser.folder, ignore_errors=True)


def answer_dialog(browser):
    """Answers the open dialog with the next of prompt_answers, or dismisses it."""
    alert = browser.driver.switch_to.alert
    answer = browser.prompt_answers.pop(0) if browser.prompt_answers else None
    if answer is None:
        alert.dismiss()
    else:
        alert.send_keys(answer)
        alert.accept()


def answering_dialogs(browser, action):
    """Runs a WebDriver command; while a dialog of the page holds it up, answers the dialog
    and runs the command again."""
    while True:
        try:
            return action()
        except UnexpectedAlertPresentException:
            answer_dialog(browser)


def open_tab(browser):
    """A fresh tab for a test, whose events start empty."""
    browser.driver.switch_to.new_window("tab")
    browser.tab = browser.driver.current_window_handle
    browser.events = []
    browser.prompt_answers = []
    collect(browser)


def close_tab(browser):
    """Closes the test's tab (answering what it still asks) and goes back to the first tab."""
    driver = browser.driver
    if browser.tab in driver.window_handles:
        browser.prompt_answers = []
        answering_dialogs(browser, driver.close)
    driver.switch_to.window(driver.window_handles[0])


def collect(browser):
    """Moves what the performance log holds for the test's tab into browser.events."""
    for entry in answering_dialogs(browser, lambda: browser.driver.get_log("performance")):
        message = json.loads(entry["message"])
        if message.get("webview") == browser.tab:
            browser.events.append(message["message"])
    return browser.events


def js(browser, script, *args):
    """Runs script in the page and returns its result. A dialog that opens while the script
    runs ends the command without a result; the script then runs again once it is answered."""
    boxed = "return [(function () {" + script + "\n}).apply(this, arguments)];"
    while True:
        result = answering_dialogs(browser, lambda: browser.driver.execute_script(boxed, *args))
        if isinstance(result, list) and len(result) == 1:
            return result[0]
        try:
            answer_dialog(browser)
        except NoAlertPresentException:
            raise AssertionError(f"the script gave no result: {script}") from None


def js_async(browser, script, *args):
    """Runs script, which ends by calling arguments[arguments.length - 1] with its result."""
    return answering_dialogs(browser, lambda: browser.driver.execute_async_script(script, *args))


def text_of(browser, selector):
    return js(browser, "return document.querySelector(arguments[0]).textContent", selector)


def element(browser, selector):
    return answering_dialogs(browser, lambda: browser.driver.find_element(By.CSS_SELECTOR, selector))


def click(browser, selector):
    element(browser, selector).click()


def wait_for(browser, check, timeout, what):
    """Polls check() until it gives something true, and returns that; fails after timeout
    seconds, saying what was awaited."""
    end = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError(f"after {timeout} s still waiting for {what}")
        time.sleep(0.1)


def events_of(browser, method, since=0):
    return [e["params"] for e in collect(browser)[since:] if e["method"] == method]


def header(response, name):
    """A header of a DevTools response record, whatever the case of its name."""
    return next((v for k, v in response["headers"].items() if k.lower() == name), None)


@dataclasses.dataclass
class Response:
    request_id: str = ""
    status: int = 0
    content_type: str = ""


def response_to(browser, url, method="GET", since=0, timeout=120):
    """The response to the tab's first request of method to url among the events since the
    index given, once the browser has it."""

    def find():
        ids = {e["requestId"] for e in events_of(browser, "Network.requestWillBeSent", since)
               if e["request"]["url"] == url and e["request"]["method"] == method}
        for e in events_of(browser, "Network.responseReceived", since):
            if e["requestId"] in ids:
                return Response(request_id=e["requestId"], status=e["response"]["status"],
                                content_type=header(e["response"], "content-type"))
        return None

    return wait_for(browser, find, timeout, f"the answer to {method} {url}")


def goto(browser, url):
    """Opens url in the tab and returns the browser's response to it."""
    since = len(collect(browser))
    answering_dialogs(browser, lambda: browser.driver.get(url))
    return response_to(browser, url, since=since, timeout=10)


def loading_end(browser, request_id, timeout):
    """How the browser ended loading a response: None when it had the whole body, else the
    reason it gave."""

    def find():
        for e in collect(browser):
            if e["method"] in ("Network.loadingFinished", "Network.loadingFailed") \
                    and e["params"]["requestId"] == request_id:
                return e
        return None

    end = wait_for(browser, find, timeout, f"the end of response {request_id}")
    return None if end["method"] == "Network.loadingFinished" else end["params"].get("errorText", "failed")


def dialogs(browser):
    """The dialogs the tab's pages opened: type and message."""
    return [{"type": d["type"], "message": d["message"]} for d in events_of(browser, "Page.javascriptDialogOpening")]


@dataclasses.dataclass
class WebSocketSession:
    request_id: str = ""
    url: str = ""
    closed: bool = False
    sent: list = dataclasses.field(default_factory=list)  # str for text messages, bytes for binary
    received: list = dataclasses.field(default_factory=list)


def payload(frame):
    data = frame["response"]["payloadData"]
    return data if frame["response"]["opcode"] == 1 else base64.b64decode(data)


def websockets(browser, since=0):
    """The WebSockets the tab opened since the index given, with the messages each carried."""
    sessions = {}
    for e in collect(browser)[since:]:
        p = e["params"]
        if e["method"] == "Network.webSocketCreated":
            sessions[p["requestId"]] = WebSocketSession(request_id=p["requestId"], url=p["url"])
        elif p.get("requestId") in sessions:
            session = sessions[p["requestId"]]
            if e["method"] == "Network.webSocketFrameSent":
                session.sent.append(payload(p))
            elif e["method"] == "Network.webSocketFrameReceived":
                session.received.append(payload(p))
            elif e["method"] == "Network.webSocketClosed":
                session.closed = True
    return list(sessions.values())


def saved_downloads(browser):
    """Paths of the downloads the browser has finished saving (it writes a partial download
    under a temporary name and renames it at the end)."""
    return [os.path.join(browser.downloads, name) for name in sorted(os.listdir(browser.downloads))
            if not name.endswith(".crdownload") and not name.startswith(".")]


def clear_downloads(browser):
    for path in saved_downloads(browser):
        os.remove(path)
