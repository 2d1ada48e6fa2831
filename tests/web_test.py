"""The playground page in a real browser: headless Chromium opens the built
page from file://, text is typed into its boxes, and what it shows is
compared with the filter's own output (--explain for the answers) and with
the library's trace.

Environment: STACKRUN_PAGE (the built index.html), STACKRUN (the filter),
STACKRUN_SHOTS (where the screenshots go), PYTHONPATH (the module, for
Program.trace).
"""

import os
import random
import subprocess
import tempfile
import shutil
import urllib.parse

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

PAGE = os.path.abspath(os.environ["STACKRUN_PAGE"])
BINARY = os.path.abspath(os.environ["STACKRUN"])
SHOTS = os.path.abspath(os.environ["STACKRUN_SHOTS"])
LIMIT = 10**9

WORDS = ["NUM", "NUM", "NUM", "DUP", "DUP", "POP", "INV", "SWP", "ADD", "SUB", "MUL", "DIV", "MOD",
         "FOO", "num", "QUIT", "\u00e9t\u00e9"]
OPERANDS = ["0", "1", "-1", "2", "3", "-7", "+4", "007", "1000", "65536", "31623", str(LIMIT), str(-LIMIT),
            str(LIMIT + 1), str(-LIMIT - 1), "9" * 30]
INPUTS = ["0", "1", "-1", "2", "-3", "17", "+8", "-0", "0012", "31623", "65536", str(LIMIT), str(-LIMIT),
          str(LIMIT + 1), "-" + "9" * 25]


def random_program(rng, blanks=" \n"):
    words = []
    for _ in range(rng.randrange(0, 12)):
        # The filter reads QUIT where a program would begin as the end.
        w = rng.choice(WORDS[:-2] if not words else WORDS)
        words.append(w)
        if w == "NUM":
            words.append(rng.choice(OPERANDS))
    return "".join(w + rng.choice(blanks) for w in words).rstrip()


def random_inputs(rng, blanks=" \n"):
    return "".join(rng.choice(INPUTS) + rng.choice(blanks) for _ in range(rng.randrange(1, 9)))


def explained(program, inputs):
    """The filter's --explain lines for the program on the inputs, without the blank line."""
    values = inputs.split()
    text = f"{program}\nEND {len(values)} {' '.join(values)}\nQUIT\n"
    out = subprocess.run([BINARY, "--explain"], input=text.encode(), capture_output=True, check=True).stdout
    assert out.endswith(b"\n\n")
    return out[:-1].decode()


def library_trace(program, value):
    """The steps of Program.trace as (index, word, stack)."""
    import stackrun  # the module built beside the page (PYTHONPATH)
    return [(s.index, s.word, list(s.stack)) for s in stackrun.Program(program).trace(int(value)).steps]


@pytest.fixture(scope="module")
def browser():
    profile = tempfile.mkdtemp(prefix="stackrun-chromium-")
    options = webdriver.ChromeOptions()
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root inside its sandbox
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                              options=options)
    driver.set_window_size(1280, 900)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def page_url(fragment=""):
    return "file://" + urllib.parse.quote(PAGE) + fragment


def load(driver, fragment=""):
    driver.get(page_url(fragment))
    WebDriverWait(driver, 30).until(lambda d: d.execute_script("return document.body.dataset.ready") == "true")


def put(driver, box_id, text):
    """Sets a box as if pasted: its text, then one input event."""
    driver.execute_script(
        "const b = document.getElementById(arguments[0]); b.value = arguments[1];"
        "b.dispatchEvent(new Event('input'));", box_id, text)


def type_into(driver, box_id, text):
    box = driver.find_element(By.ID, box_id)
    box.send_keys(Keys.CONTROL, "a")
    box.send_keys(Keys.DELETE)
    box.send_keys(text)


def shown(driver, element_id):
    return driver.execute_script("return document.getElementById(arguments[0]).textContent", element_id)


def value_of(driver, box_id):
    return driver.execute_script("return document.getElementById(arguments[0]).value", box_id)


# --- Answers. -----------------------------------------------------------------


def test_typed_programs_are_answered_as_the_filter_explains(browser):
    load(browser)
    rng = random.Random(18)
    for _ in range(4):
        program, inputs = random_program(rng), random_inputs(rng)
        type_into(browser, "inputs", inputs)
        type_into(browser, "program", program)
        assert shown(browser, "error") == "", program
        assert shown(browser, "answers") == explained(program, inputs), (program, inputs)


def test_answers_follow_every_keystroke(browser):
    load(browser)
    type_into(browser, "inputs", "6 -2 0")
    box = browser.find_element(By.ID, "program")
    box.send_keys(Keys.CONTROL, "a")
    box.send_keys(Keys.DELETE)
    typed = ""
    for key in "DUP MUL NUM 3 SUB":
        box.send_keys(key)
        typed += key
        if typed.rstrip().endswith("NUM"):
            assert "NUM is not followed by a number" in shown(browser, "error")
        else:
            assert shown(browser, "answers") == explained(typed, "6 -2 0"), typed


@pytest.mark.parametrize("seed", range(3))
def test_random_programs_are_answered_as_the_filter_explains(browser, seed):
    load(browser)
    rng = random.Random(1800 + seed)
    for _ in range(40):
        program = random_program(rng, blanks=" \t\n\v\f")
        inputs = random_inputs(rng, blanks=" \t\n")
        put(browser, "program", program)
        put(browser, "inputs", inputs)
        assert shown(browser, "error") == "", program
        assert shown(browser, "answers") == explained(program, inputs), (program, inputs)


def test_a_token_that_is_no_number_ends_the_inputs_with_a_note(browser):
    load(browser)
    put(browser, "program", "NUM 2 MUL")
    put(browser, "inputs", "4 5x 6")
    assert shown(browser, "answers") == "8\n"
    assert '"5x" is not a number' in shown(browser, "input-note")
    put(browser, "inputs", "4 5 6")
    assert shown(browser, "input-note") == ""


def test_thousands_of_inputs_are_answered_and_traced(browser):
    load(browser)
    rng = random.Random(1818)
    inputs = " ".join(rng.choice(INPUTS) for _ in range(5000))
    put(browser, "program", "DUP MUL NUM 7 SUB")
    put(browser, "inputs", inputs)
    assert shown(browser, "answers") == explained("DUP MUL NUM 7 SUB", inputs)
    browser.find_element(By.ID, "trace-end").click()
    assert trace_now(browser)[5] == explained("DUP MUL NUM 7 SUB", inputs.split()[0]).strip()


def test_the_listing_is_the_librarys(browser):
    import stackrun
    load(browser)
    rng = random.Random(81)
    for program in ["NUM 2 NUM 3 ADD MUL", "", "ADD"] + [random_program(rng) for _ in range(10)]:
        put(browser, "program", program)
        assert shown(browser, "listing") == stackrun.Program(program).listing(), program


# --- Syntax errors. -----------------------------------------------------------


@pytest.mark.parametrize("program, message, marked", [
    ("DUP NUM", "line 1, column 8: NUM is not followed by a number", " "),
    ("DUP\nNUM x ADD", "line 2, column 5: NUM is not followed by a number", "x"),
    ("\u00e9t\u00e9 NUM 1 END", "line 1, column 11: the program holds the word END", "E"),
    ("NUM 1\n  END\nADD", "line 2, column 3: the program holds the word END", "E"),
])
def test_a_syntax_error_is_shown_at_its_place(browser, program, message, marked):
    load(browser)
    put(browser, "inputs", "1 2")
    put(browser, "program", program)
    error = shown(browser, "error")
    assert error.splitlines()[0] == message
    assert browser.execute_script("return document.querySelector('#error mark').textContent") == marked
    assert shown(browser, "answers") == "" and shown(browser, "listing") == ""
    put(browser, "program", "DUP ADD")
    assert shown(browser, "error") == ""
    assert shown(browser, "answers") == "2\n4\n"


# --- The trace. ---------------------------------------------------------------


def trace_now(driver):
    return driver.execute_script(
        "const d = document.getElementById('trace-now').dataset;"
        "return [d.position, d.index ?? null, d.word ?? null, d.stack ?? null, d.fault ?? null, d.line ?? null]")


def choose_input(driver, i):
    driver.execute_script("document.querySelectorAll('#answers .line')[arguments[0]].click()", i)


def walk(driver, program, inputs, i):
    """Every position of the trace of input i, going forward to the end and
    back to the start, as the page shows them."""
    put(driver, "program", program)
    put(driver, "inputs", inputs)
    choose_input(driver, i)
    forward = driver.find_element(By.ID, "trace-forward")
    back = driver.find_element(By.ID, "trace-back")
    seen = [trace_now(driver)]
    while forward.is_enabled():
        forward.click()
        seen.append(trace_now(driver))
    backward = [trace_now(driver)]
    while back.is_enabled():
        back.click()
        backward.append(trace_now(driver))
    return seen, backward


@pytest.mark.parametrize("program, inputs, chosen", [
    ("DUP MUL NUM 1 ADD", "3 4", 1),
    ("DUP NUM 0 DIV", "7", 0),
    ("ADD", "5", 0),
    ("NUM 1 FOO NUM 99999999999 SWP", "-2", 0),
    ("POP", "1", 0),
    ("INV", "1 1000000001", 1),
])
def test_the_trace_steps_forward_and_back_as_the_library_traces(browser, program, inputs, chosen):
    load(browser)
    seen, backward = walk(browser, program, inputs, chosen)
    value = inputs.split()[chosen]
    steps = library_trace(program, value)
    answer = explained(program, value).strip()
    if answer == "ERROR input":
        assert seen == [[str(len(steps) + 1), None, None, None, None, answer]]
        return
    assert seen[0] == ["0", None, None, str(int(value)), None, None]
    for k, (index, word, stack) in enumerate(steps, start=1):
        position, at, shown_word, shown_stack, fault, _ = seen[k]
        assert (position, at, shown_word, shown_stack) == (str(k), str(index), word, " ".join(map(str, stack)))
        last = k == len(steps)
        expected_fault = {"ERROR underflow": "underflow", "ERROR value": "value_error"}.get(answer) if last else None
        assert fault == expected_fault, (k, word)
    assert seen[-1][0] == str(len(steps) + 1) and seen[-1][5] == answer
    assert len(seen) == len(steps) + 2
    assert backward == list(reversed(seen))


def test_the_failing_word_is_marked_in_the_list(browser):
    load(browser)
    put(browser, "program", "NUM 2 NUM 0 DIV ADD")
    put(browser, "inputs", "5")
    marked = browser.find_elements(By.CSS_SELECTOR, "#trace li.fault")
    assert [m.get_attribute("data-word") for m in marked] == ["DIV"]
    assert "value error" in marked[0].text


@pytest.mark.parametrize("seed", range(2))
def test_random_traces_match_the_library(browser, seed):
    load(browser)
    rng = random.Random(180 + seed)
    for _ in range(8):
        program, inputs = random_program(rng), random_inputs(rng)
        chosen = rng.randrange(len(inputs.split()))
        seen, _ = walk(browser, program, inputs, chosen)
        value = inputs.split()[chosen]
        steps = library_trace(program, value)
        if explained(program, value).strip() == "ERROR input":
            continue
        assert [(int(s[1]), s[2], s[3]) for s in seen[1:-1]] == \
            [(i, w, " ".join(map(str, st))) for i, w, st in steps], (program, value)
        assert seen[-1][5] == explained(program, value).strip()


# --- The share link. ----------------------------------------------------------


@pytest.mark.parametrize("program, inputs", [
    ("DUP MUL NUM 1 ADD", "3 4"),
    ("NUM +5 ADD\n# & % ? = \u00e9t\u00e9\tFOO", "+1 -2\n1000000001"),
    ("", ""),
])
def test_a_share_link_gives_back_the_program_and_inputs(browser, program, inputs):
    load(browser)
    put(browser, "program", program)
    put(browser, "inputs", inputs)
    answers = shown(browser, "answers")
    link = browser.find_element(By.ID, "share").get_attribute("href")
    load(browser, "#" + link.split("#", 1)[1])
    assert value_of(browser, "program") == program
    assert value_of(browser, "inputs") == inputs
    assert shown(browser, "answers") == answers


# --- How it looks. ------------------------------------------------------------


@pytest.mark.parametrize("name, width, height", [("phone", 390, 844), ("desktop", 1280, 1000)])
def test_screenshots_of_a_phone_and_a_desktop_window(browser, name, width, height):
    browser.set_window_size(width, height)
    try:
        load(browser, "#program=" + urllib.parse.quote("DUP NUM 1 SUB MUL NUM 2 DIV") +
             "&inputs=" + urllib.parse.quote("4 -3 0 46341 1000000001"))
        choose_input(browser, 3)
        browser.find_element(By.ID, "trace-end").click()
        browser.find_element(By.ID, "trace-back").click()
        browser.execute_script("window.scrollTo(0, 0)")
        # Nothing wider than the window: no sideways scrolling on a phone.
        assert browser.execute_script("return document.documentElement.scrollWidth") <= width
        os.makedirs(SHOTS, exist_ok=True)
        assert browser.save_screenshot(os.path.join(SHOTS, f"playground-{name}.png"))
    finally:
        browser.set_window_size(1280, 900)
