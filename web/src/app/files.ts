// Files the owner picks or saves: a picked file read as standard base64 (what the tools and the
// credential vault take), bytes handed back to the browser as a download, and sizes in words.

export function readBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(new Error(`Could not read ${file.name}.`));
    reader.onload = () => {
      const url = String(reader.result ?? '');
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.readAsDataURL(file);
  });
}

// Saves base64 bytes under a name. The object address lives only until the click has started
// the download.
export function saveBase64(name: string, base64: string, type = 'application/octet-stream'): void {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name || 'download';
  link.rel = 'noopener';
  document.body.appendChild(link);
  link.click();
  link.remove();
  window.setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function formatSize(size: number): string {
  if (size < 1024) return `${size} B`;
  if (size < 1024 * 1024) return `${(size / 1024).toFixed(1)} KB`;
  return `${(size / 1024 / 1024).toFixed(1)} MB`;
}

// One entry a line (or also a comma, for values that never hold one), trimmed, empty ones dropped.
export function listOf(text: string, commas = false): string[] {
  return text.split(commas ? /[\n,]/ : /\n/).map((part) => part.trim()).filter(Boolean);
}
