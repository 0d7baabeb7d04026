'use strict';
// Shows the chosen music folder when the host offers music-source selection.
async function tavlinShowLibrary(api) {
  const response = await api('GET', '/api/library');
  if (response.status === 404) return;
  const section = document.getElementById('library');
  if (!response.ok) return;
  const body = await response.json();
  document.getElementById('library-folder').textContent = body.folder || '127.0.0.1:4533';
  section.hidden = false;
}
