// The operator's console: reads the station's JSON API (/api/status, /api/links, /api/history)
// and its event stream (/api/events, server-sent events read over fetch so that a token can
// travel in a header), and sends the guarded actions. No framework; nothing from elsewhere.
"use strict";

(function () {
  const kLinksEvery = 1000;   // ms between reads of the links
  const kStatusEvery = 2000;  // ms between reads of the station's facts
  const kHistoryEvery = 2000; // ms between reads of the charts' samples
  const kClosedShown = 8000;  // ms a closed link's row stays, with its reason
  const kEventsShown = 500;   // events kept in the list
  const kEventsHeld = 2000;   // events held while the list is paused

  const state = {
    token: sessionStorage.getItem("qvhub-token") || "",
    status: null,
    links: new Map(),        // sock -> the link as /api/links gives it
    rates: new Map(),        // sock -> {t, recordsIn, recordsOut, rateIn, rateOut}
    closed: new Map(),       // sock -> {link, reason, until}
    sortKey: "sock",
    sortUp: true,
    events: [],              // newest last
    held: [],                // while paused
    paused: false,
    lastEventId: null,
    linksSoon: null,
  };

  const $ = (id) => document.getElementById(id);

  // ---- the API ----
  function headers() {
    const given = {};
    if (state.token) given["Authorization"] = "Bearer " + state.token;
    return given;
  }

  async function getJson(path) {
    const response = await fetch(path, { headers: headers(), cache: "no-store" });
    if (!response.ok) throw new Error(path + ": " + response.status);
    return response.json();
  }

  // ---- helpers ----
  function text(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  function clockOf(stamp) {
    // "2024-05-01T12:00:01.123+02:00" -> "12:00:01.123": the station's own clock, as qvhub watch.
    return typeof stamp === "string" && stamp.length >= 23 ? stamp.substring(11, 23) : text(stamp);
  }

  function duration(seconds) {
    seconds = Math.floor(seconds);
    const d = Math.floor(seconds / 86400), h = Math.floor((seconds % 86400) / 3600);
    const m = Math.floor((seconds % 3600) / 60), s = seconds % 60;
    if (d > 0) return d + " d " + h + " h " + m + " min";
    if (h > 0) return h + " h " + m + " min " + s + " s";
    if (m > 0) return m + " min " + s + " s";
    return s + " s";
  }

  function put(list, label, value, cls) {
    const dt = document.createElement("dt");
    dt.textContent = label;
    const dd = document.createElement("dd");
    if (value instanceof Node) dd.appendChild(value); else dd.textContent = text(value);
    if (cls) dd.className = cls;
    list.append(dt, dd);
  }

  function upDown(up) {
    const span = document.createElement("span");
    span.className = up ? "up" : "down";
    span.textContent = up ? "up" : "down";
    return span;
  }

  const kStatusMeaning = {
    0: "nothing linked",
    1: "only the backup-server link is up",
    2: "only the main-server link is up",
    3: "all linked, or listening",
  };

  // ---- the station ----
  function showStatus(status) {
    state.status = status;
    const facts = $("facts");
    facts.replaceChildren();
    const role = status.role;
    const where = role === "server" ? text(status.addresses.listen)
      : role === "client" ? text(status.addresses.name) + " at " + text(status.addresses.client) : "";
    $("title").textContent = "qvhub " + role + (where ? " — " + where : "");
    document.title = "qvhub " + role + (where ? " " + where : "") + " — console";
    put(facts, "Role", role + (role === "client" ? " (set " + status.set + ")" : ""));
    put(facts, "Hub status", status.linkStatus + " (" + (kStatusMeaning[status.linkStatus] || "unknown") + ")");
    if (role === "server") {
      const [ip, port] = text(status.addresses.listen).split(":");
      const tlsPort = status.addresses.listenTls ? text(status.addresses.listenTls).split(":")[1] : "";
      put(facts, "Address", ip);
      put(facts, "Port", tlsPort === port ? port + " (TLS)" : tlsPort ? port + ", " + tlsPort + " (TLS)" : port);
      put(facts, "Listening", upDown(status.links.listening));
      put(facts, "Stations", status.counts.stationsLinked + " linked, " +
        status.counts.stationsRegistered + " registered");
    } else if (role === "client") {
      put(facts, "Station address", status.addresses.client);
      put(facts, "Main server", status.addresses.server);
      put(facts, "Backup server", status.addresses.backupServer + (status.addresses.tls ? " (TLS)" : ""));
    }
    put(facts, "Uptime", duration(status.uptimeSeconds) + " (since " + clockOf(status.startedAt) + ")");
    put(facts, "Pacing", status.pacing);
    const keep = status.keepAlive;
    if (keep) {
      put(facts, "Keep-alive", keep.on
        ? "first probe after " + keep.idleSeconds + " s, every " + keep.intervalSeconds + " s, " +
          keep.count + " unanswered end the link; unacknowledged data " +
          (keep.userTimeoutSeconds ? keep.userTimeoutSeconds + " s" : "system bound")
        : "off (a link ends only when its peer closes it or a send fails)");
    }
    put(facts, "Records", "in " + status.counts.recordsIn + ", out " + status.counts.recordsOut +
      "; " + status.counts.queueDepth + " waiting");
    put(facts, "Process", status.pid + ", qvhub " + status.version);
    showClient(status);
    showSecurity(status);
    showActionsState(status);
  }

  const kAdmissionMeaning = {
    open: "any host, as any station",
    known: "only the identities of the device database and the module stations",
    bound: "only known identities, from the sources allowed for each",
  };
  const kIdentityInUseMeaning = {
    allow: "a second link may register with it",
    refuse: "the newcomer is refused",
    replace: "the older link is closed",
  };

  function shortDate(stamp) {
    // "2027-01-03T02:14:44.030+00:00" -> "2027-01-03 02:14", in the station's own offset.
    return typeof stamp === "string" && stamp.length >= 16 ? stamp.substring(0, 10) + " " + stamp.substring(11, 16) : text(stamp);
  }

  function warned(words) {
    const span = document.createElement("span");
    span.className = "warn-text";
    span.textContent = words;
    return span;
  }

  // Who may speak: the admission (a server's), the links' TLS, the console's own guard, and
  // what was refused.
  function showSecurity(status) {
    const facts = $("security-facts");
    facts.replaceChildren();
    const admission = status.admission;
    const banner = $("admission-warning");
    banner.hidden = !(admission && admission.warning);
    banner.textContent = admission && admission.warning ? "Warning: " + admission.warning : "";
    if (admission) {
      put(facts, "Admission", admission.mode + " (" + (kAdmissionMeaning[admission.mode] || "") + ")",
        admission.mode === "open" ? "warn-text" : "");
      put(facts, "Identity in use", admission.identityInUse + " (" +
        (kIdentityInUseMeaning[admission.identityInUse] || "") + ")");
    }
    const tls = status.tls;
    const certificate = $("certificate-warning");
    certificate.hidden = !(tls && tls.warning);
    certificate.textContent = tls && tls.warning ? "Warning: " + tls.warning : "";
    if (tls) {
      if (tls.listening !== undefined) put(facts, "TLS port", upDown(tls.listening));
      const left = tls.daysLeft + " days left";
      put(facts, "Certificate", tls.warning
        ? warned("expires " + shortDate(tls.certificateExpires) + " (" + left + ")")
        : "expires " + shortDate(tls.certificateExpires) + " (" + left + ")");
    } else {
      put(facts, "Station links", "plain (no TLS)");
    }
    const served = status.console || {};
    put(facts, "This console", (served.tls ? "over TLS (https)" : "plain HTTP") + "; actions " +
      (served.actions ? "need the token" : "off") + "; views " +
      (served.viewsNeedToken ? "need the token" : "open on this address"));
    const refusals = status.refusals;
    if (refusals) {
      const reasons = Object.entries(refusals.byReason || {})
        .map(([reason, count]) => reason + " " + count).join(", ");
      put(facts, "Refused", refusals.total === 0 ? "none since the start"
        : warned(refusals.total + " since the start: " + reasons));
    }
  }

  function showClient(status) {
    const section = $("client");
    section.hidden = status.role !== "client";
    for (const option of document.querySelectorAll(".client-only")) {
      option.hidden = status.role !== "client";
    }
    for (const element of document.querySelectorAll(".server-only")) {
      element.hidden = status.role !== "server";
    }
    if (status.role !== "client") return;
    const facts = $("client-facts");
    facts.replaceChildren();
    put(facts, "Main link", upDown(status.links.main));
    put(facts, "Backup link", upDown(status.links.backup));
    const failover = status.failover || {};
    put(facts, "Sends go over", failover.sending ? "the " + failover.sending + " link" : "no link (none is up)");
    put(facts, "Failovers", text(failover.failovers));
    put(facts, "Last failover", failover.lastFailoverAt ? clockOf(failover.lastFailoverAt) : "none since the start");
  }

  function showActionsState(status) {
    const on = status.console && status.console.actions;
    const note = $("actions-note");
    note.className = on ? "note" : "note warn";
    note.textContent = on
      ? "Actions need the console's token; each is carried out by the station as its command and logged with your address."
      : "Actions are off: no token is set on the station (qvhub config http --generate-token, then restart it).";
    for (const id of ["probe-button", "release-button"]) $(id).disabled = !on;
    for (const button of document.querySelectorAll("button.break")) button.disabled = !on;
  }

  async function refreshStatus() {
    try {
      showStatus(await getJson("/api/status"));
    } catch (error) {
      $("live").textContent = "station not answering";
    }
  }

  // ---- the links ----
  const kColumns = ["strDeviceName", "guidDevice", "addr", "sock", "link", "connectedSince",
    "lastActivity", "recordsIn", "bytesIn", "recordsOut", "bytesOut", "rateIn", "rateOut", "paused"];
  const kNullGuid = "00000000-0000-0000-0000-000000000000";
  const kNumeric = new Set(["sock", "recordsIn", "bytesIn", "recordsOut", "bytesOut", "rateIn", "rateOut"]);

  function takeLinks(list) {
    const now = performance.now();
    const seen = new Set();
    for (const link of list) {
      seen.add(link.sock);
      const before = state.rates.get(link.sock);
      const rate = { t: now, recordsIn: link.recordsIn, recordsOut: link.recordsOut, rateIn: 0, rateOut: 0 };
      if (before && now > before.t) {
        const seconds = (now - before.t) / 1000;
        rate.rateIn = Math.max(0, link.recordsIn - before.recordsIn) / seconds;
        rate.rateOut = Math.max(0, link.recordsOut - before.recordsOut) / seconds;
        // Reads come often; a rate is smoothed over the last few of them.
        if (seconds < 3) {
          rate.rateIn = 0.5 * rate.rateIn + 0.5 * before.rateIn;
          rate.rateOut = 0.5 * rate.rateOut + 0.5 * before.rateOut;
        }
      }
      state.rates.set(link.sock, rate);
      state.links.set(link.sock, link);
      state.closed.delete(link.sock);
    }
    for (const [sock, link] of state.links) {
      if (seen.has(sock)) continue;
      // Gone without its event yet: shown as closed until the reason comes or the time runs out.
      markClosed(sock, null, link);
      state.links.delete(sock);
      state.rates.delete(sock);
    }
    showLinks();
  }

  function markClosed(sock, reason, link) {
    const known = state.closed.get(sock);
    const row = link || (known && known.link) || state.links.get(sock);
    if (!row) return;
    state.closed.set(sock, {
      link: row,
      reason: reason || (known && known.reason) || "closed",
      until: Date.now() + kClosedShown,
    });
  }

  function linkValue(link, key) {
    if (key === "rateIn" || key === "rateOut") {
      const rate = state.rates.get(link.sock);
      return rate ? rate[key] : 0;
    }
    return link[key];
  }

  function cellText(link, key) {
    const value = linkValue(link, key);
    if (key === "connectedSince" || key === "lastActivity") return clockOf(value);
    if (key === "rateIn" || key === "rateOut") return value.toFixed(1);
    if (key === "paused") return value ? "paused" : "";
    // As qvhub links says it: a station has registered once it has an identity, which the
    // device database may not name.
    if (key === "strDeviceName") {
      if (value) return value;
      return link.guidDevice && link.guidDevice !== kNullGuid
        ? "(registered; no name in the device database)" : "(not registered)";
    }
    return text(value);
  }

  function showLinks() {
    const filter = $("link-filter").value.trim().toLowerCase();
    const now = Date.now();
    for (const [sock, entry] of state.closed) {
      if (entry.until <= now) state.closed.delete(sock);
    }
    const rows = [];
    for (const link of state.links.values()) rows.push({ link, closed: null });
    for (const entry of state.closed.values()) rows.push({ link: entry.link, closed: entry });
    const shown = rows.filter(({ link }) => !filter ||
      [link.strDeviceName, link.guidDevice, link.addr, String(link.sock)]
        .some((value) => text(value).toLowerCase().includes(filter)));
    const key = state.sortKey;
    shown.sort((a, b) => {
      const x = linkValue(a.link, key), y = linkValue(b.link, key);
      const order = kNumeric.has(key) ? Number(x) - Number(y) : text(x).localeCompare(text(y));
      return state.sortUp ? order : -order;
    });
    const actions = state.status && state.status.console && state.status.console.actions;
    const body = document.querySelector("#links-table tbody");
    const fresh = document.createDocumentFragment();
    for (const { link, closed } of shown) {
      const tr = document.createElement("tr");
      tr.dataset.sock = String(link.sock);
      if (closed) tr.className = "closed";
      else if (link.paused) tr.className = "paused";
      for (const column of kColumns) {
        const td = document.createElement("td");
        td.className = "c-" + column + (kNumeric.has(column) ? " num" : "") + (column === "guidDevice" ? " guid" : "");
        td.textContent = cellText(link, column);
        tr.appendChild(td);
      }
      const stateCell = document.createElement("td");
      stateCell.className = "c-state";
      if (closed) {
        stateCell.textContent = closed.reason;
      } else if (link.link === "station") {
        const button = document.createElement("button");
        button.type = "button";
        button.className = "break";
        button.textContent = "Break";
        button.disabled = !actions;
        button.dataset.sock = String(link.sock);
        stateCell.appendChild(button);
      } else {
        stateCell.textContent = "linked";
      }
      tr.appendChild(stateCell);
      fresh.appendChild(tr);
    }
    body.replaceChildren(fresh);
    $("link-count").textContent = "(" + state.links.size + ")";
    for (const th of document.querySelectorAll("#links-table th[data-key]")) {
      th.classList.toggle("sorted-up", th.dataset.key === key && state.sortUp);
      th.classList.toggle("sorted-down", th.dataset.key === key && !state.sortUp);
    }
  }

  async function refreshLinks() {
    try {
      takeLinks((await getJson("/api/links")).links);
    } catch (error) {
      // Shown by the status line; the next read tries again.
    }
  }

  // Soon after an event that changes the links, without reading for every one of a burst.
  function linksSoon() {
    if (state.linksSoon !== null) return;
    state.linksSoon = setTimeout(() => {
      state.linksSoon = null;
      refreshLinks();
    }, 150);
  }

  // ---- the charts ----
  let trafficChart = null, linksChart = null;

  function makeCharts() {
    if (typeof Chart === "undefined") return;
    const axis = {
      type: "linear",
      min: -60,
      max: 0,
      ticks: {
        callback: (value) => value === 0 ? "now"
          : Math.abs(value) >= 60 ? Math.round(value / 60) + " min" : Math.round(value) + " s",
      },
    };
    const common = {
      animation: false,
      responsive: true,
      maintainAspectRatio: false,
      parsing: false,
      normalized: true,
      plugins: { legend: { position: "bottom" } },
      elements: { point: { radius: 0 }, line: { borderWidth: 2, tension: 0 } },
    };
    trafficChart = new Chart($("traffic-chart"), {
      type: "line",
      data: {
        datasets: [
          { label: "records in per second", data: [], borderColor: "#1f5fa8", backgroundColor: "#1f5fa8" },
          { label: "records out per second", data: [], borderColor: "#1e7d3a", backgroundColor: "#1e7d3a" },
        ],
      },
      options: Object.assign({}, common, { scales: { x: axis, y: { beginAtZero: true, title: { display: true, text: "records/s" } } } }),
    });
    linksChart = new Chart($("links-chart"), {
      type: "line",
      data: { datasets: [{ label: "links", data: [], borderColor: "#9a6400", backgroundColor: "#9a6400", stepped: true }] },
      options: Object.assign({}, common, { scales: { x: axis, y: { beginAtZero: true, ticks: { precision: 0 }, title: { display: true, text: "links" } } } }),
    });
  }

  async function refreshHistory() {
    if (!trafficChart) return;
    let history;
    try {
      history = await getJson("/api/history");
    } catch (error) {
      return;
    }
    const samples = history.samples;
    const last = samples.length ? samples[samples.length - 1].t : Date.now();
    const at = (sample) => (sample.t - last) / 1000;
    // The axis spans the samples there are, in whole minutes, up to the 15 minutes kept.
    const age = samples.length ? (last - samples[0].t) / 1000 : 0;
    const span = Math.min(900, Math.max(60, Math.ceil(age / 60) * 60));
    for (const chart of [trafficChart, linksChart]) {
      chart.options.scales.x.min = -span;
      chart.options.scales.x.ticks.stepSize = span / 5;
    }
    trafficChart.data.datasets[0].data = samples.map((s) => ({ x: at(s), y: s.inPerSecond }));
    trafficChart.data.datasets[1].data = samples.map((s) => ({ x: at(s), y: s.outPerSecond }));
    linksChart.data.datasets[0].data = samples.map((s) => ({ x: at(s), y: s.links }));
    trafficChart.update("none");
    linksChart.update("none");
  }

  // ---- the events ----
  const kOwnerMeaning = {
    9033: "the server answered the station's init",
    9034: "a command from the server",
    9035: "a message from a station",
    9060: "the probe removed stations",
  };

  function summary(event) {
    switch (event.event) {
      case "status": {
        let line = event.linkStatus + " (" + (kStatusMeaning[event.linkStatus] || "unknown") + ")";
        if (event.reason) line += ": " + event.reason;
        if (event.hint) line += "; " + event.hint;
        return line;
      }
      case "owner": {
        let line = event.msg + " (" + (kOwnerMeaning[event.msg] || "notification") + ")";
        if (event.record) {
          line += ": nCmd " + event.record.nCmd + " from " + event.record.guidDevice;
        }
        if (event.guids) line += ": " + event.names.join(", ");
        return line;
      }
      case "linkinfo":
        return text(event.text);
      case "devices":
        return event.lines.length ? event.lines.join(", ") : "(none)";
      case "messagebox":
        return "[" + text(event.caption) + "] " + text(event.text).replace(/\r\n/g, " / ");
      case "refused":
        return "a station from " + text(event.source) +
          (event.identity ? " as " + event.identity : " (before it registered)") + ": " +
          text(event.reason) + (event.detail ? " (" + event.detail + ")" : "");
      case "console":
        return text(event.command) + " (asked from " + text(event.from) + ")";
      case "result":
        return text(event.command) + ": " + (event.value === null || event.value === undefined ? "done" : JSON.stringify(event.value));
      case "error":
        return text(event.text);
      case "links":
        return (event.links ? event.links.length : 0) + " links";
      case "station":
        return text(event.role) + ", link status " + text(event.linkStatus);
      case "metrics":
        return "the metrics text";
      default:
        return event.omittedBytes ? "(" + event.omittedBytes + " bytes, not shown)" : JSON.stringify(event);
    }
  }

  function eventMatches(event) {
    const kind = $("event-kind").value;
    if (kind && event.event !== kind) return false;
    const station = $("event-station").value.trim().toLowerCase();
    if (!station) return true;
    return JSON.stringify(event).toLowerCase().includes(station);
  }

  function eventItem(event) {
    const li = document.createElement("li");
    li.dataset.kind = text(event.event);
    const time = document.createElement("span");
    time.className = "time";
    time.textContent = clockOf(event.ts);
    const kind = document.createElement("span");
    kind.className = "kind";
    kind.textContent = text(event.event);
    const what = document.createElement("span");
    what.className = "what";
    what.textContent = summary(event);
    li.append(time, kind, what);
    return li;
  }

  function showEvents() {
    const list = $("events-list");
    const fresh = document.createDocumentFragment();
    let shown = 0;
    for (let i = state.events.length - 1; i >= 0; --i) {
      const event = state.events[i];
      if (!eventMatches(event)) continue;
      fresh.appendChild(eventItem(event));
      ++shown;
    }
    list.replaceChildren(fresh);
    $("event-count").textContent = "(" + shown + " shown)";
  }

  function addEventShown(event) {
    state.events.push(event);
    if (state.events.length > kEventsShown) state.events.shift();
    const list = $("events-list");
    if (eventMatches(event)) {
      list.insertBefore(eventItem(event), list.firstChild);
      while (list.childElementCount > kEventsShown) list.removeChild(list.lastChild);
    }
    $("event-count").textContent = "(" + list.childElementCount + " shown)";
  }

  function onEvent(event) {
    // The links and the facts follow the events whether or not the list is paused.
    if (event.event === "linkinfo" && event.sock !== undefined &&
        ["disconnected", "probe-failed", "send-failed"].includes(event.kind)) {
      markClosed(event.sock, "closed (" + event.kind + "): " + text(event.text));
      showLinks();
    }
    if (event.event === "refused") {
      // The link it came on (if the page saw it) is closed with the refusal as its reason.
      for (const [sock, link] of state.links) {
        if (link.addr === event.addr && link.port === event.port) {
          markClosed(sock, "refused (" + text(event.reason) + ")", link);
          state.links.delete(sock);
          state.rates.delete(sock);
        }
      }
      showLinks();
    }
    if (["linkinfo", "devices", "owner", "status", "refused"].includes(event.event)) linksSoon();
    if (event.event === "status" || event.event === "refused") refreshStatus();
    if (state.paused) {
      state.held.push(event);
      if (state.held.length > kEventsHeld) state.held.shift();
      $("paused-note").textContent = state.held.length + " new while paused";
      return;
    }
    addEventShown(event);
  }

  function setLive(on, words) {
    const live = $("live");
    live.className = "live " + (on ? "on" : "off");
    live.textContent = words;
  }

  // Server-sent events over fetch, so that the token can go in a header; reconnects after a
  // break and asks only for what came after the last event seen.
  async function followEvents() {
    for (;;) {
      try {
        const given = headers();
        if (state.lastEventId !== null) given["Last-Event-ID"] = state.lastEventId;
        const response = await fetch("/api/events", { headers: given, cache: "no-store" });
        if (!response.ok || !response.body) throw new Error("events: " + response.status);
        setLive(true, "live");
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        let buffered = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffered += decoder.decode(value, { stream: true });
          let end;
          while ((end = buffered.indexOf("\n\n")) >= 0) {
            const message = buffered.substring(0, end);
            buffered = buffered.substring(end + 2);
            let data = "", id = null;
            for (const line of message.split("\n")) {
              if (line.startsWith("data: ")) data += line.substring(6);
              else if (line.startsWith("id: ")) id = line.substring(4);
            }
            if (id !== null) state.lastEventId = id;
            if (data) {
              try {
                onEvent(JSON.parse(data));
              } catch (error) {
                // A message that is not JSON is passed over.
              }
            }
          }
        }
      } catch (error) {
        // Said by the indicator; tried again below.
      }
      setLive(false, "reconnecting");
      await new Promise((resolve) => setTimeout(resolve, 2000));
    }
  }

  // ---- the actions ----
  function say(words, good) {
    const result = $("action-result");
    result.className = good ? "good" : "bad";
    result.textContent = words;
  }

  async function act(name, body) {
    if (!state.token) {
      say("Give the console's token first.", false);
      return;
    }
    say(name + ": sent, waiting for the station...", true);
    let response, answer = {};
    try {
      response = await fetch("/api/actions/" + name, {
        method: "POST",
        headers: Object.assign({ "Content-Type": "application/json" }, headers()),
        body: JSON.stringify(body || {}),
      });
      answer = await response.json();
    } catch (error) {
      say(name + ": the station did not answer", false);
      return;
    }
    if (response.status === 401) {
      say(name + ": the station refused the token", false);
    } else if (!response.ok) {
      say(name + ": " + (answer.error || response.status), false);
    } else {
      say(name + ": carried out as '" + answer.command + "'", true);
      linksSoon();
    }
  }

  // ---- wiring ----
  function wire() {
    $("token").value = state.token;
    $("token").addEventListener("input", () => {
      state.token = $("token").value.trim();
      if (state.token) sessionStorage.setItem("qvhub-token", state.token);
      else sessionStorage.removeItem("qvhub-token");
    });
    $("probe-button").addEventListener("click", () => act("probe"));
    $("release-button").addEventListener("click", () =>
      act("release", { type: Number($("release-type").value) }));
    document.querySelector("#links-table tbody").addEventListener("click", (click) => {
      const button = click.target.closest("button.break");
      if (button) act("break", { sock: Number(button.dataset.sock) });
    });
    for (const th of document.querySelectorAll("#links-table th[data-key]")) {
      th.addEventListener("click", () => {
        if (state.sortKey === th.dataset.key) state.sortUp = !state.sortUp;
        else { state.sortKey = th.dataset.key; state.sortUp = true; }
        showLinks();
      });
    }
    $("link-filter").addEventListener("input", showLinks);
    $("event-kind").addEventListener("change", showEvents);
    $("event-station").addEventListener("input", showEvents);
    $("pause-button").addEventListener("click", () => {
      state.paused = !state.paused;
      $("pause-button").setAttribute("aria-pressed", String(state.paused));
      $("pause-button").textContent = state.paused ? "Resume" : "Pause";
      if (!state.paused) {
        for (const event of state.held) {
          state.events.push(event);
          if (state.events.length > kEventsShown) state.events.shift();
        }
        state.held = [];
        $("paused-note").textContent = "";
        showEvents();
      }
    });
  }

  function start() {
    wire();
    makeCharts();
    refreshStatus();
    refreshLinks();
    refreshHistory();
    setInterval(refreshStatus, kStatusEvery);
    setInterval(refreshLinks, kLinksEvery);
    setInterval(refreshHistory, kHistoryEvery);
    setInterval(showLinks, 1000);  // closed rows leave when their time is up
    followEvents();
  }

  document.addEventListener("DOMContentLoaded", start);
})();
