import '@fontsource/inter/400.css';
import '@fontsource/inter/500.css';
import '@fontsource/inter/600.css';
import '@fontsource/inter/700.css';
import '@fontsource-variable/jetbrains-mono/wght.css';
import '@xterm/xterm/css/xterm.css';
import './styles/global.css';

import { render } from 'preact';
import { StrictMode } from 'preact/compat';
import { AppRoot } from './app/AppRoot';
import { applyTheme } from './theme';

applyTheme('dark', 'blue');
render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
  document.getElementById('root')!,
);
