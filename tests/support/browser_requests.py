#!/usr/bin/env python3
"""Opens pages in headless Chromium and prints every request they make.

    browser_requests.py CHROMIUM PROFILE_DIR SECONDS URL...

Drives the browser through the DevTools protocol on --remote-debugging-pipe
(file descriptors 3 and 4, messages ended by NUL): one tab, the Network and
Page domains on, each URL navigated to in turn.  A page is done once its load
event has fired and no request has started or ended for QUIET seconds.
Prints one line per request, "PAGE<TAB>URL<TAB>OUTCOME", where OUTCOME is
"ok" or "failed:<error text>"; and "PAGE<TAB>-<TAB>timeout" for a page that
did not settle.  Everything ends within SECONDS: the browser is killed then.
"""
import json
import os
import select
import subprocess
import sys
import time

QUIET = 0.5
PAGE_BOUND = 20.0


class Browser:
    def __init__(self, chromium, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def descriptors():
            # Copies first: a pipe may already sit on 3 or 4, and dup2 onto
            # itself would leave it closed on exec.
            reading, writing = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(reading, 3)
            os.dup2(writing, 4)

        self.process = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-default-apps", "--disable-extensions", "--no-default-browser-check",
             "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=descriptors, close_fds=False)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def send(self, method, params=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.next_id

    def receive(self, deadline):
        """The next message, or None once deadline passes."""
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                return None
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params, deadline):
        wanted = self.send(method, params)
        while True:
            message = self.receive(deadline)
            if message is None:
                raise TimeoutError(method)
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(method + ": " + json.dumps(message["error"]))
                return message.get("result", {})

    def close(self):
        self.process.kill()
        self.process.wait()


def visit(browser, page, deadline):
    """Navigates to page and prints its requests once it has settled."""
    requests = {}
    order = []
    loaded = False
    last_event = time.monotonic()
    browser.send("Page.navigate", {"url": page})
    page_deadline = min(deadline, time.monotonic() + PAGE_BOUND)
    while True:
        now = time.monotonic()
        if loaded and now - last_event >= QUIET:
            break
        wait_until = min(page_deadline, now + QUIET) if loaded else page_deadline
        message = browser.receive(wait_until)
        if message is None:
            if time.monotonic() >= page_deadline:
                print(page + "\t-\ttimeout")
                return
            continue
        method, params = message.get("method"), message.get("params", {})
        if method == "Page.loadEventFired":
            loaded = True
            last_event = time.monotonic()
        elif method == "Network.requestWillBeSent":
            request_id = params["requestId"]
            if request_id not in requests:
                order.append(request_id)
            requests[request_id] = [params["request"]["url"], "pending"]
            last_event = time.monotonic()
        elif method == "Network.loadingFinished" and params["requestId"] in requests:
            requests[params["requestId"]][1] = "ok"
            last_event = time.monotonic()
        elif method == "Network.loadingFailed" and params["requestId"] in requests:
            requests[params["requestId"]][1] = "failed:" + params.get("errorText", "")
            last_event = time.monotonic()
    for request_id in order:
        url, outcome = requests[request_id]
        print(page + "\t" + url + "\t" + outcome)


def main():
    chromium, profile, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    deadline = time.monotonic() + seconds
    browser = Browser(chromium, profile)
    try:
        target = browser.call("Target.createTarget", {"url": "about:blank"}, deadline)["targetId"]
        browser.session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                       deadline)["sessionId"]
        browser.call("Network.enable", {}, deadline)
        browser.call("Page.enable", {}, deadline)
        for page in sys.argv[4:]:
            visit(browser, page, deadline)
    finally:
        browser.close()


if __name__ == "__main__":
    main()
