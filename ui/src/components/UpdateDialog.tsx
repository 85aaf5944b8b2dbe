// The update dialog: checking, result, release notes and the download's
// progress. While downloading it cannot be closed and its buttons rest.
import { Download } from "lucide-react";
import { usePrefs, useTexts } from "../stores/prefs";
import { updatesTexts } from "../i18n/updates";
import { useUpdates } from "../stores/updatesLive";
import { formatSize as formatBytes } from "../lib/files";
import { barWidth, installAction, releaseNotes } from "../lib/updates";
import { Button, Modal } from "./ui";

const UPDATE_HOST = "updates.tarnfield.com";

export function UpdateDialog() {
  const t = useTexts(updatesTexts);
  const locale = usePrefs((s) => s.locale);
  const u = useUpdates();
  if (!u.modalOpen) return null;
  const close = u.downloading ? null : u.closeModal;
  const info = u.info;

  let title: string = t.failedTitle;
  let body = null;
  let footer = null;
  if (u.status === "checking") {
    title = t.checking(UPDATE_HOST);
    body = <p className="text-[13px] text-fg-2">{t.checking(UPDATE_HOST)}</p>;
  } else if (u.status === "error") {
    body = <p className="text-[13px] text-rose-fg">{u.errorMessage}</p>;
    footer = (
      <>
        <Button onClick={u.closeModal}>{t.close}</Button>
        <Button variant="primary" onClick={() => void u.check(true)}>{t.retry}</Button>
      </>
    );
  } else if (u.status === "available" && info) {
    title = t.availableTitle(info.latestVersion);
    const p = u.progress;
    body = (
      <div className="flex flex-col gap-3 text-[13px]">
        <div className="text-fg-2">
          {t.current(info.currentVersion)}
          {info.mandatory && <span className="ml-2 rounded bg-rose-soft px-1.5 py-0.5 text-rose-fg">{t.important}</span>}
          {info.pubDate && <span className="ml-2 text-fg-3">{t.published(info.pubDate)}</span>}
        </div>
        <div>
          <div className="mb-1 font-semibold text-fg">{t.releaseNotes}</div>
          {/* Release notes are text, never markup. */}
          <pre className="max-h-60 overflow-auto whitespace-pre-wrap text-fg-2">{releaseNotes(info, locale, t.defaultNotes)}</pre>
        </div>
        {p && (u.downloading || u.errorMessage || u.downloadedPath) && (
          <div data-update-progress className="flex flex-col gap-1">
            <div className="flex justify-between text-fg-2">
              <span>{t.stages[p.stage] ?? p.stage}</span>
              <span>{p.percent !== null ? `${p.percent}%` : formatBytes(p.downloadedBytes)}</span>
            </div>
            <div className="h-1.5 overflow-hidden rounded bg-hover">
              <div className="h-full bg-accent" style={{ width: `${barWidth(p)}%` }} />
            </div>
            {p.totalBytes !== null && <span className="text-fg-3">{formatBytes(p.totalBytes)}</span>}
          </div>
        )}
        {u.downloadedPath && <p data-update-done className="text-emerald-fg">{t.launched(u.downloadedPath)}</p>}
        {u.errorMessage && <p className="text-rose-fg">{u.errorMessage}</p>}
      </div>
    );
    footer = (
      <>
        <Button disabled={u.downloading} onClick={u.skip}>{t.skip}</Button>
        <Button disabled={u.downloading} onClick={u.closeModal}>{t.notNow}</Button>
        {installAction(info) === "install" ? (
          <Button variant="primary" disabled={u.downloading} onClick={() => void u.download()}>{t.updateNow}</Button>
        ) : installAction(info) === "page" ? (
          <Button variant="primary" onClick={() => window.open(info.homepage!, "_blank", "noopener")}>{t.downloadPage}</Button>
        ) : null}
      </>
    );
  } else {
    title = t.upToDate;
    body = <p className="text-[13px] text-fg-2">{t.upToDateBody(info?.currentVersion ?? "1.0.0")}</p>;
    footer = <Button onClick={u.closeModal}>{t.close}</Button>;
  }
  return (
    <Modal title={title} icon={<Download size={16} />} onClose={close} footer={footer}>
      {body}
    </Modal>
  );
}
