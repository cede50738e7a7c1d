// What a shared file is, by its name: text, Markdown, an image or audio
// (what the browser can view in place), and the media type of a preview.
const markdownExts = new Set(['md', 'markdown', 'mdown', 'mkd', 'mdx']);
const imageTypes = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  jfif: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
  ico: 'image/x-icon',
  avif: 'image/avif',
};
const audioTypes = {
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  ogg: 'audio/ogg',
  oga: 'audio/ogg',
  opus: 'audio/ogg',
  m4a: 'audio/mp4',
  aac: 'audio/aac',
  flac: 'audio/flac',
  weba: 'audio/webm',
};
const textNames = new Set(
  'readme license licence changelog authors contributing notice makefile dockerfile procfile gemfile rakefile brewfile .gitignore .gitattributes .editorconfig .env .npmrc .prettierrc'.split(
    ' ',
  ),
);
const textExts = new Set(
  'txt text rst log csv tsv json jsonc json5 yaml yml toml ini cfg conf config env properties xml html htm css scss sass less svg js jsx ts tsx mjs cjs py rb rs go java kt kts c h cpp cc hpp cs php pl pm lua sh bash zsh fish sql graphql gql vue svelte astro dockerfile gitignore gitattributes editorconfig lock diff patch tex bib org adoc'.split(
    ' ',
  ),
);

// The lower-cased text after the last "."; none when there is no "." or the
// only one leads.
function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : null;
}

// "markdown", "image", "audio", "text" or "other": which viewer shows a file.
export function fileKind(name) {
  const ext = extensionOf(String(name));
  if (markdownExts.has(ext)) return 'markdown';
  if (Object.hasOwn(imageTypes, ext ?? '')) return 'image';
  if (Object.hasOwn(audioTypes, ext ?? '')) return 'audio';
  if (textNames.has(String(name).toLowerCase()) || textExts.has(ext)) return 'text';
  return 'other';
}

export function mimeTypeForPath(path) {
  const ext = extensionOf(String(path).split('/').pop());
  if (ext === null) return null;
  return imageTypes[ext] ?? audioTypes[ext] ?? null;
}
