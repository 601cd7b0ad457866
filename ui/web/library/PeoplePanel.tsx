// The sidebar's people: avatars of the persons face recognition found, naming, and their clips
// as search results.
import { Download, Pencil, ZoomIn } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { isDesktop, mediaUrl, subscribe, unsubscribe } from "../bridge/bridge";
import { installedModels, listPeople, renamePerson } from "../bridge/commands";
import type { Person } from "../bridge/types";
import { useStore, useTranslator } from "../store/StoreProvider";
import { HoverTooltip } from "../theme/controls";
import { displayNames, FACE_MODEL, readSize, SHOWN, SIZES, writeSize } from "./peopleLogic";

export function PeoplePanel() {
  const desk = isDesktop();
  return desk ? <People /> : null;
}

function People() {
  const { query, showPerson, openSettingsAt } = useStore();
  const t = useTranslator();
  const [people, setPeople] = useState<Person[]>([]);
  const [hasModel, setHasModel] = useState<boolean | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [nameText, setNameText] = useState("");
  const [all, setAll] = useState(false);
  const [size, setSize] = useState(readSize);
  const [error, setError] = useState<string | null>(null);
  const peopleRef = useRef(people);
  peopleRef.current = people;
  const done = useRef(false);

  useEffect(() => {
    const reload = () =>
      listPeople().then(
        (p) => Array.isArray(p) && setPeople(p),
        () => {},
      );
    const check = () =>
      installedModels().then(
        (ids) => setHasModel(Array.isArray(ids) && ids.includes(FACE_MODEL)),
        () => setHasModel(false),
      );
    void reload();
    void check();
    let seen = 0;
    const subs = [
      subscribe<{ done: number; total: number }>("face-progress", (e) => {
        seen++;
        if ((e && e.done >= e.total) || seen % 8 === 0) void reload();
      }),
      subscribe<{ id: string; stage: string }>("model-download", (e) => {
        if (e && e.id === FACE_MODEL && e.stage === "done") void check();
      }),
    ];
    return () => subs.forEach(unsubscribe);
  }, []);

  const rename = (id: string, text: string) => {
    if (done.current) return;
    done.current = true;
    setEditing(null);
    const before = peopleRef.current;
    renamePerson(id, text.trim()).then(
      (p) => {
        setError(null);
        setPeople(Array.isArray(p) ? p : before);
      },
      (e) => {
        // The back end's reason (a name too long, control characters, people.json not saved).
        setError(typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
        setPeople(before);
      },
    );
  };

  if (hasModel === false) {
    return (
      <>
        <div className="sb-section">{t("people.title")}</div>
        <button type="button" className="sb-cta" onClick={() => openSettingsAt(FACE_MODEL)}>
          <Download size={14} />
          <span>{t("people.needModel")}</span>
        </button>
      </>
    );
  }
  if (people.length === 0) return null;

  const named = displayNames(people, (n) => t("people.unnamed", { n }));
  const shown = all ? named : named.slice(0, SHOWN);
  const { cols, px } = SIZES[size];
  return (
    <div className="pp">
      <div className="sb-section pp-head">
        <span>{t("people.title")}</span>
        <HoverTooltip label={t("people.avatarSize")}>
          <button
            type="button"
            className="pp-zoom"
            aria-label={t("people.avatarSize")}
            onClick={() => {
              const n = (size + 1) % 3;
              setSize(n);
              writeSize(n);
            }}
          >
            <ZoomIn size={12} />
          </button>
        </HoverTooltip>
      </div>
      <div className="pp-grid" style={{ gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))` }}>
        {shown.map(({ person, label, named: hasName }) => (
          <div key={person.id} className="pp-cell">
            <button
              type="button"
              className="pp-avatar transition"
              data-active={query === label}
              style={{ width: px, height: px }}
              title={label + " · " + t("people.clips", { n: person.clips })}
              aria-label={label + " · " + t("people.clips", { n: person.clips })}
              aria-pressed={query === label}
              onClick={() => void showPerson(person.id, label)}
            >
              {person.cover ? <img src={mediaUrl(person.cover)} alt="" draggable={false} /> : null}
            </button>
            {editing === person.id ? (
              <input
                className="pp-name-input"
                autoFocus
                value={nameText}
                placeholder={t("people.namePlaceholder")}
                onChange={(e) => setNameText(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") rename(person.id, nameText);
                  else if (e.key === "Escape") {
                    done.current = true;
                    setEditing(null);
                  }
                }}
                onBlur={() => rename(person.id, nameText)}
              />
            ) : (
              <span className="pp-name" data-named={hasName}>
                {label}
              </span>
            )}
            <button
              type="button"
              className="pp-edit"
              aria-label={t("people.rename")}
              title={t("people.rename")}
              onClick={() => {
                done.current = false;
                setNameText(person.name);
                setEditing(person.id);
              }}
            >
              <Pencil size={9} />
            </button>
          </div>
        ))}
      </div>
      {error ? (
        <div className="pp-error" role="alert">
          {error}
        </div>
      ) : null}
      {people.length > SHOWN ? (
        <button type="button" className="pp-toggle" onClick={() => setAll(!all)}>
          {all ? t("people.showLess") : t("people.showAll", { n: people.length })}
        </button>
      ) : null}
    </div>
  );
}
