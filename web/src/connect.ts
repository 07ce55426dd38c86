// The connection guide's script: copy buttons for each snippet and the readiness status's look.
import { attachCopyButtons } from './shared/copy';
import { applyTheme } from './shared/theme';

applyTheme();
attachCopyButtons();

const status = document.getElementById('status');
if (status) status.dataset.state = status.textContent?.trim() === 'Ready to connect' ? 'ready' : 'missing';
