// Stand-in page until the interface project builds the real bundle: shows
// the version and pending desktop launches, and reveals the window.
import { appWindow, invoke, listen } from './bridge.js';

const root = document.getElementById('root');

function line(text, cls) {
  const p = document.createElement('p');
  p.textContent = text;
  if (cls) p.className = cls;
  root.append(p);
  return p;
}

async function drainLaunches() {
  try {
    const ids = await invoke('take_desktop_launches');
    for (const id of ids) line(`Launch requested for host ${id}`, 'launch');
  } catch (err) {
    line(String(err), 'error');
  }
}

async function start() {
  const title = document.createElement('h1');
  title.textContent = 'Olvam';
  root.append(title);
  try {
    line(`Version ${await invoke('get_app_version')}`, 'version');
  } catch (err) {
    line(String(err), 'error');
  }
  await listen('brackwen://desktop-launch', drainLaunches);
  await drainLaunches();
  await appWindow.show();
  await appWindow.setFocus();
}

start();
