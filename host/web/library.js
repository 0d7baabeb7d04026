'use strict';
// The music source: an existing Navidrome on this computer, or a music folder for which the host
// runs its own Navidrome. One action at a time; its outcome goes to the feedback line.

// page: {api, post, jsonOf, text, showKey, showPlain, element, busy(flag), selected(folder)}
function tavlinMusicSource(page) {
  const $ = page.element;
  let folder = '';
  let running = false;

  function renderSourceName() {
    page.showKey($('source-name'), folder === '' ? 'sourceExisting' : 'sourceFolder');
  }

  async function load() {
    const answer = await page.jsonOf(await page.api('library'));
    folder = typeof answer.folder === 'string' ? answer.folder : '';
    $('folder-path').value = folder;
    renderSourceName();
    page.selected(folder);
    return folder;
  }

  // Runs one action with the form locked; a second press while it runs does nothing.
  async function exclusive(action) {
    if (running) return;
    running = true;
    page.busy(true);
    try {
      await action();
    } catch (err) {
      page.showPlain($('folder-feedback'), err.message);
    } finally {
      running = false;
      page.busy(false);
    }
  }

  const pick = () => exclusive(async () => {
    const answer = await page.jsonOf(await page.post('library/pick'));
    if (typeof answer.folder === 'string' && answer.folder !== '') $('folder-path').value = answer.folder;
  });

  const prepare = () => exclusive(async () => {
    page.showKey($('folder-feedback'), 'preparingFolder');
    await page.post('library/select', {
      folder: $('folder-path').value,
      username: $('folder-user').value,
      password: $('folder-pass').value,
      install: $('folder-install').checked,
    });
    const now = await load();
    $('folder-pass').value = '';
    $('folder-install').checked = false;
    page.showKey($('folder-feedback'), now === '' ? 'switchedExistingFeedback' : 'folderReadyFeedback');
  });

  const useExisting = () => exclusive(async () => {
    page.showKey($('folder-feedback'), 'switchingSource');
    await page.post('library/select', { useExisting: true });
    await load();
    page.showKey($('folder-feedback'), 'switchedExistingFeedback');
  });

  // A host without music-source selection answers 404: the page then simply has no source to show.
  const loadQuietly = () => load().catch(() => renderSourceName());

  return { load: loadQuietly, pick, prepare, useExisting, renderSourceName };
}
