// The sharing page: sign in with the access code, search the shared library, play a hit's
// time range and download the clip or the original. Everything talks to its own origin.
import "./share.css";
import { I18N } from "./i18n";
import { cardSub, clipUrl, clock, fileUrl, type Hit, mediaUrl, pickLanguage, playUrl, thumbUrl, translator, viewerSub } from "./logic";

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const lang = pickLanguage(location.search, navigator.language);
const t = translator(I18N, lang);
let seq = 0;

type Answer = Record<string, any> & { _status: number };

async function api(path: string, body?: unknown): Promise<Answer> {
  const res = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    credentials: "same-origin",
    body: JSON.stringify(body ?? {}),
  });
  let data: Record<string, any> = {};
  try {
    const parsed = await res.json();
    if (parsed && typeof parsed === "object") data = parsed;
  } catch {
    data = {};
  }
  return { ...data, _status: res.status };
}

function show(view: "login" | "app") {
  $("login").hidden = view !== "login";
  $("app").hidden = view !== "app";
  (view === "login" ? $<HTMLInputElement>("code") : $<HTMLInputElement>("q")).focus();
}

function setStatus(message: string, error = false) {
  const el = $("status");
  el.textContent = message;
  el.hidden = message === "";
  el.classList.toggle("error", error);
}

function render(hits: Hit[]) {
  const grid = $("grid");
  grid.replaceChildren();
  if (hits.length === 0) {
    setStatus(t("none"));
    return;
  }
  setStatus("");
  for (const hit of hits) {
    const card = document.createElement("button");
    card.type = "button";
    card.className = "card";
    const thumb = document.createElement("div");
    thumb.className = "thumb";
    if (hit.thumb) {
      const img = document.createElement("img");
      img.loading = "lazy";
      img.alt = "";
      img.src = thumbUrl(hit);
      thumb.append(img);
    }
    if (!hit.image) {
      const badge = document.createElement("span");
      badge.className = "badge";
      badge.textContent = `${clock(hit.start)} - ${clock(hit.end)}`;
      thumb.append(badge);
    }
    const name = document.createElement("div");
    name.className = "cname";
    name.textContent = hit.name || "";
    name.title = hit.name || "";
    const sub = document.createElement("div");
    sub.className = "csub";
    sub.textContent = cardSub(hit);
    card.append(thumb, name, sub);
    card.addEventListener("click", () => openItem(hit));
    grid.append(card);
  }
}

function warn(key: string) {
  const w = $("dWarn");
  w.textContent = t(key);
  w.hidden = false;
}

function openItem(hit: Hit) {
  const viewer = $("viewer");
  viewer.replaceChildren();
  $("dWarn").hidden = true;
  if (hit.image) {
    const img = document.createElement("img");
    img.alt = hit.name || "";
    let fellBack = false;
    img.addEventListener("error", () => {
      if (!fellBack && hit.thumb) {
        fellBack = true;
        img.src = thumbUrl(hit);
      }
    });
    img.src = mediaUrl(hit);
    viewer.append(img);
  } else {
    const video = document.createElement("video");
    video.controls = true;
    video.playsInline = true;
    video.preload = "metadata";
    if (hit.thumb) video.poster = thumbUrl(hit);
    video.addEventListener("error", () => {
      if (!video.getAttribute("src")) return;
      fetch(mediaUrl(hit), { headers: { Range: "bytes=0-0" }, credentials: "same-origin" })
        .then((r) => warn(r.status === 404 ? "missing" : "noPlay"))
        .catch(() => warn("offline"));
    });
    video.src = playUrl(hit);
    viewer.append(video);
    video.play().catch(() => {});
  }
  $("dName").textContent = hit.name || "";
  $("dSub").textContent = viewerSub(hit);
  const clip = $<HTMLAnchorElement>("dClip");
  clip.hidden = !!hit.image;
  clip.textContent = `${t("clip")} (${clock(hit.start)} - ${clock(hit.end)})`;
  clip.href = clipUrl(hit);
  const file = $<HTMLAnchorElement>("dFile");
  file.textContent = t("file");
  file.href = fileUrl(hit);
  file.classList.toggle("primary", !!hit.image);
  $<HTMLDialogElement>("dlg").showModal();
}

function closeDlg() {
  const video = $("viewer").querySelector("video");
  if (video) {
    video.pause();
    video.removeAttribute("src");
    video.load();
  }
  $<HTMLDialogElement>("dlg").close();
}

async function onLogin(e: Event) {
  e.preventDefault();
  const msg = $("loginMsg");
  msg.textContent = "";
  const field = $<HTMLInputElement>("code");
  try {
    const r = await api("/api/login", { code: field.value });
    if (r.ok === true) {
      field.value = "";
      show("app");
      setStatus(t("idle"));
    } else {
      msg.textContent = t(r._status === 429 ? "tooMany" : "wrong");
    }
  } catch {
    msg.textContent = t("offline");
  }
}

async function onSearch(e: Event) {
  e.preventDefault();
  const text = $<HTMLInputElement>("q").value.trim();
  if ([...text].length < 2) {
    setStatus(t("short"));
    return;
  }
  const mine = ++seq;
  $("grid").replaceChildren();
  setStatus(t("searching"));
  try {
    const r = await api("/api/search", { query: text });
    if (mine !== seq) return;
    if (r._status === 401) {
      show("login");
      return;
    }
    if (r._status === 503 && r.code === "restarted") {
      location.reload();
      return;
    }
    if (r._status !== 200) {
      setStatus(typeof r.error === "string" && r.error ? r.error : t("offline"), true);
      return;
    }
    render(Array.isArray(r.results) ? r.results : []);
  } catch {
    if (mine === seq) setStatus(t("offline"), true);
  }
}

async function start() {
  document.documentElement.lang = lang;
  for (const el of document.querySelectorAll<HTMLElement>("[data-t]")) el.textContent = t(el.dataset.t || "");
  $<HTMLInputElement>("q").placeholder = t("placeholder");
  $<HTMLInputElement>("code").placeholder = t("codePh");
  $("loginForm").addEventListener("submit", onLogin);
  $("searchForm").addEventListener("submit", onSearch);
  $("logout").addEventListener("click", async () => {
    try {
      await api("/api/logout");
    } catch {
      /* signed out locally whatever the answer */
    }
    $("grid").replaceChildren();
    show("login");
  });
  const dlg = $<HTMLDialogElement>("dlg");
  $("dClose").addEventListener("click", closeDlg);
  dlg.addEventListener("cancel", (e) => {
    e.preventDefault();
    closeDlg();
  });
  dlg.addEventListener("click", (e) => {
    if (e.target === dlg) closeDlg();
  });
  try {
    const res = await fetch("/api/me", { credentials: "same-origin" });
    const me = await res.json();
    if (me && me.authed === true) {
      show("app");
      setStatus(t("idle"));
    } else {
      show("login");
    }
  } catch {
    show("login");
    $("loginMsg").textContent = t("offline");
  }
}

void start();
