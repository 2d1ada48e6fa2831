// The playground page: the boxes, the answers, the trace and the share
// link, over the library compiled to WebAssembly (playground.cpp). Every
// rule of the machine is the library's; this script only shows what it
// answers.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const programBox = $("program");
  const inputsBox = $("inputs");
  const errorBox = $("error");
  const inputNote = $("input-note");
  const answersBox = $("answers");
  const answerInputs = $("answer-inputs");
  const listingBox = $("listing");
  const traceList = $("trace");
  const traceNow = $("trace-now");
  const traceInput = $("trace-input");
  const tracePosition = $("trace-position");
  const shareLink = $("share");
  const buttons = {
    start: $("trace-start"),
    back: $("trace-back"),
    forward: $("trace-forward"),
    end: $("trace-end"),
  };

  // Beyond this many inputs the answers are one block of text: a node for
  // each line would make typing slow.
  const clickableLines = 2000;
  // The machine's white space: the words and the inputs are separated by it.
  const blanks = /[ \t\n\v\f\r]+/;

  let lib = null;
  let answered = 0;  // the inputs answered: those before any that is not a number
  let chosen = 0;  // the input traced, by its place among the inputs
  let trace = null;  // {input, steps, line, kind}
  let position = 0;  // 0: before the first word; steps.length: after the last

  // --- Calls into the library. -------------------------------------------

  function call(name, ...texts) {
    const pointers = texts.map((t) => {
      const n = lib.lengthBytesUTF8(t) + 1;
      const p = lib._malloc(n);
      lib.stringToUTF8(t, p, n);
      return p;
    });
    try {
      return JSON.parse(lib.UTF8ToString(lib["_" + name](...pointers)));
    } finally {
      pointers.forEach((p) => lib._free(p));
    }
  }

  const tokens = (text) => text.split(blanks).filter((t) => t !== "");

  // A byte offset into the UTF-8 form of text, as an index into text.
  function charIndex(text, offset) {
    const bytes = new TextEncoder().encode(text);
    return new TextDecoder().decode(bytes.subarray(0, offset)).length;
  }

  // --- The program's faults, at their place. ------------------------------

  function showError(text, error) {
    errorBox.textContent = "";
    programBox.classList.toggle("bad", error !== null);
    programBox.setAttribute("aria-invalid", error !== null ? "true" : "false");
    if (error === null) return;
    const at = charIndex(text, error.offset);
    const lineStart = text.lastIndexOf("\n", at - 1) + 1;
    let lineEnd = text.indexOf("\n", at);
    if (lineEnd < 0) lineEnd = text.length;
    const line = text.slice(0, at).split("\n").length;
    const column = at - lineStart + 1;
    errorBox.append(`line ${line}, column ${column}: ${error.message}\n`);
    const place = document.createElement("span");
    place.className = "place";
    const mark = document.createElement("mark");
    const here = text.slice(at, at + 1);
    mark.textContent = here === "" || here === "\n" ? " " : here;
    place.append(text.slice(lineStart, at), mark, text.slice(at + 1, lineEnd));
    errorBox.append(place);
    errorBox.dataset.offset = String(error.offset);
  }

  // --- Answers, listing. ---------------------------------------------------

  function lineNode(text, index, isError) {
    const span = document.createElement("span");
    span.className = isError ? "line error" : "line";
    span.dataset.input = String(index);
    span.textContent = text + "\n";
    return span;
  }

  function showAnswers(inputs, reply) {
    const lines = reply.answers === "" ? [] : reply.answers.slice(0, -1).split("\n");
    answersBox.textContent = "";
    answerInputs.textContent = "";
    if (lines.length > clickableLines) {
      answersBox.textContent = reply.answers;
      answerInputs.textContent = inputs.slice(0, lines.length).map((t) => (t.length > 14 ? t.slice(0, 13) + "\u2026" : t)).join("\n") + "\n";
    } else {
      const left = document.createDocumentFragment();
      const right = document.createDocumentFragment();
      lines.forEach((line, i) => {
        const shown = inputs[i].length > 14 ? inputs[i].slice(0, 13) + "\u2026" : inputs[i];
        left.append(lineNode(shown, i, false));
        right.append(lineNode(line, i, line.startsWith("ERROR")));
      });
      answerInputs.append(left);
      answersBox.append(right);
    }
    inputNote.textContent =
      reply.bad === null ? "" : `"${reply.bad.token}" is not a number: the inputs stop before it`;
    inputsBox.classList.toggle("bad", reply.bad !== null);
    return lines.length;
  }

  function markChosen() {
    for (const box of [answersBox, answerInputs])
      for (const node of box.querySelectorAll(".line"))
        node.classList.toggle("chosen", Number(node.dataset.input) === chosen);
  }

  // --- The trace. ---------------------------------------------------------

  function stackNode(stack) {
    const box = document.createElement("span");
    box.className = stack.length === 0 ? "stack empty" : "stack";
    for (const v of stack) {
      const cell = document.createElement("span");
      cell.textContent = String(v);
      box.append(cell);
    }
    return box;
  }

  const faultName = { underflow: "underflow", value_error: "value error" };

  function row(at, label, word, stack, fault) {
    const li = document.createElement("li");
    const where = document.createElement("span");
    where.className = "at";
    where.textContent = label;
    const w = document.createElement("span");
    w.className = "word";
    w.textContent = word;
    const after = document.createElement("span");
    if (fault) {
      const f = document.createElement("span");
      f.className = "fault-name";
      f.textContent = faultName[fault] + " ";
      after.append(f);
      li.classList.add("fault");
      li.dataset.fault = fault;
    }
    after.append(stackNode(stack));
    li.append(where, w, after);
    li.dataset.position = String(at);
    li.dataset.stack = stack.join(" ");
    li.addEventListener("click", () => moveTo(at));
    return li;
  }

  function buildTrace(programText, inputs) {
    traceList.textContent = "";
    trace = null;
    if (inputs.length === 0) {
      traceInput.textContent = "";
      traceNow.textContent = "Give an input to trace its run.";
      tracePosition.textContent = "";
      for (const b of Object.values(buttons)) b.disabled = true;
      return;
    }
    const input = inputs[chosen];
    trace = call("playground_trace", programText, input);
    trace.input = input;
    traceInput.textContent = `of input ${input.length > 24 ? input.slice(0, 23) + "\u2026" : input}`;
    if (trace.kind !== "input_error")
      traceList.append(row(0, "", "start", [trace.start], null));
    trace.steps.forEach((s, i) => {
      const li = row(i + 1, String(s.index), s.word, s.stack, s.fault);
      li.dataset.index = String(s.index);
      li.dataset.word = s.word;
      traceList.append(li);
    });
    const end = document.createElement("li");
    end.className = "end";
    end.dataset.position = String(trace.steps.length + 1);
    const endAt = document.createElement("span");
    endAt.className = "at";
    const endLine = document.createElement("span");
    endLine.className = "word";
    endLine.textContent = trace.line;
    end.append(endAt, endLine);
    endAt.textContent = "end";
    end.addEventListener("click", () => moveTo(trace.steps.length + 1));
    traceList.append(end);
  }

  // Position 0 is the start (the input alone), k the stack after step k,
  // steps + 1 the end of the run with its answer.
  function moveTo(at) {
    if (trace === null) return;
    const last = trace.steps.length + 1;
    const first = trace.kind === "input_error" ? last : 0;
    position = Math.max(first, Math.min(last, at));
    for (const li of traceList.children) {
      const p = Number(li.dataset.position);
      li.classList.toggle("now", p === position);
      li.classList.toggle("ahead", p > position);
      li.classList.toggle("done", p < position);
    }
    // The list scrolls to the step, never the page (which scrollIntoView would).
    const now = traceList.querySelector("li.now");
    if (now) {
      const top = now.offsetTop;
      if (top < traceList.scrollTop) traceList.scrollTop = top;
      else if (top + now.offsetHeight > traceList.scrollTop + traceList.clientHeight)
        traceList.scrollTop = top + now.offsetHeight - traceList.clientHeight;
    }
    traceNow.textContent = "";
    delete traceNow.dataset.index;
    delete traceNow.dataset.word;
    delete traceNow.dataset.stack;
    delete traceNow.dataset.fault;
    delete traceNow.dataset.line;
    traceNow.dataset.position = String(position);
    if (position === last) {
      traceNow.append(`end: ${trace.line}`);
      traceNow.dataset.line = trace.line;
    } else if (position === 0) {
      traceNow.append("start: the input alone ", stackNode([trace.start]));
      traceNow.dataset.stack = String(trace.start);
    } else {
      const s = trace.steps[position - 1];
      traceNow.dataset.index = String(s.index);
      traceNow.dataset.word = s.word;
      traceNow.dataset.stack = s.stack.join(" ");
      if (s.fault) {
        traceNow.dataset.fault = s.fault;
        const f = document.createElement("span");
        f.className = "fault-name";
        f.textContent = faultName[s.fault];
        traceNow.append(`word ${s.index}, ${s.word}: `, f, " with the stack ", stackNode(s.stack));
      } else {
        traceNow.append(`after word ${s.index}, ${s.word}: `, stackNode(s.stack));
      }
    }
    tracePosition.textContent = `step ${Math.min(position, trace.steps.length)} of ${trace.steps.length}`;
    buttons.start.disabled = buttons.back.disabled = position === first;
    buttons.end.disabled = buttons.forward.disabled = position === last;
  }

  // --- The share link. ----------------------------------------------------

  function fragment() {
    return `#program=${encodeURIComponent(programBox.value)}&inputs=${encodeURIComponent(inputsBox.value)}`;
  }

  function readFragment() {
    const hash = window.location.hash.slice(1);
    if (hash === "") return false;
    const fields = new URLSearchParams(hash.replace(/\+/g, "%2B"));
    if (!fields.has("program") && !fields.has("inputs")) return false;
    programBox.value = fields.get("program") ?? "";
    inputsBox.value = fields.get("inputs") ?? "";
    return true;
  }

  function showShare() {
    const f = fragment();
    shareLink.href = f;
    try {
      history.replaceState(null, "", f);
    } catch (e) {
      // Some browsers refuse it on file:// pages; the link still holds it.
    }
  }

  // --- Everything, as the user types. ------------------------------------

  function update(keepPosition) {
    const programText = programBox.value;
    const reply = call("playground_answers", programText, inputsBox.value);
    reply.answers = lib.UTF8ToString(lib._playground_lines());
    showError(programText, reply.error);
    showShare();
    if (reply.error !== null) {
      answersBox.textContent = "";
      answerInputs.textContent = "";
      listingBox.textContent = "";
      inputNote.textContent = "";
      buildTrace(programText, []);
      traceNow.textContent = "The program text is not a program.";
      return;
    }
    const inputs = tokens(inputsBox.value);
    const count = showAnswers(inputs, reply);
    answered = count;
    listingBox.textContent = reply.listing;
    if (chosen >= count) chosen = 0;
    markChosen();
    buildTrace(programText, inputs.slice(0, count));
    moveTo(keepPosition ? position : 0);
  }

  function choose(event) {
    const line = event.target.closest(".line");
    if (!line) return;
    chosen = Number(line.dataset.input);
    markChosen();
    buildTrace(programBox.value, tokens(inputsBox.value).slice(0, answered));
    moveTo(0);
  }

  function start(module) {
    lib = module;
    readFragment();
    programBox.addEventListener("input", () => update(true));
    inputsBox.addEventListener("input", () => update(true));
    answersBox.addEventListener("click", choose);
    answerInputs.addEventListener("click", choose);
    buttons.start.addEventListener("click", () => moveTo(0));
    buttons.back.addEventListener("click", () => moveTo(position - 1));
    buttons.forward.addEventListener("click", () => moveTo(position + 1));
    buttons.end.addEventListener("click", () => moveTo(Infinity));
    document.querySelector(".tracing").addEventListener("keydown", (e) => {
      const to = { ArrowLeft: position - 1, ArrowRight: position + 1, Home: 0, End: Infinity }[e.key];
      if (to === undefined) return;
      e.preventDefault();
      moveTo(to);
    });
    window.addEventListener("hashchange", () => {
      if (window.location.hash === fragment()) return;
      if (readFragment()) update(false);
    });
    $("copy").addEventListener("click", async () => {
      const url = shareLink.href;
      try {
        await navigator.clipboard.writeText(url);
        $("copy").textContent = "Copied";
      } catch (e) {
        window.prompt("Copy this link:", url);
      }
    });
    update(false);
    document.body.dataset.ready = "true";
  }

  stackrunModule().then(start);
})();
