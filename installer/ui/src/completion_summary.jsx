// The completion block: the install is finished, its proof files, the optional visual receipt, the
// dashboard launcher and the two operator prompt templates on the install site.
import { INSTALL_SITE_HOST } from '@installer/link-allow-pattern';
import { asList, asText } from './documents.js';

// Built from the same install-site setting as the link allow-list, so both buttons pass it.
export const SETUP_PROMPT_LINK = `https://${INSTALL_SITE_HOST}/qvor-core/prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template.md`;
export const AUDIT_PROMPT_LINK = `https://${INSTALL_SITE_HOST}/qvor-core/prompts/PELLAM-POST-INSTALL-AUDIT-PROMPT.template.md`;

// The leading blank is part of the text as the user sees it.
const DASHBOARD_COMMAND = ' bash ~/tessel/start-qvor-dashboard.sh';
const TEMPLATE_VARIABLE = '{{...}}';

export function CompletionSummary({ proofFiles, browserUrl, onOpen }) {
  const receipt = asText(browserUrl);
  return (
    <main>
      <h1 class="complete-h">Tessel Core restore COMPLETE</h1>
      <p>No further install command is required.</p>
      <h2>Proof files</h2>
      <ul>
        {asList(proofFiles).map((path) => (
          <li>
            <code>{asText(path)}</code>
          </li>
        ))}
      </ul>
      {receipt !== '' && (
        <button class="secondary" onClick={() => onOpen(receipt)}>
          Open visual receipt (optional)
        </button>
      )}
      <p class="muted">
        Open the local dashboard with the launcher the installer created:<code>{DASHBOARD_COMMAND}</code>
      </p>
      <section class="next-box">
        <h2>Operator prompt templates</h2>
        <p>
          {'The installer DMG includes reusable, username-safe prompts. Replace every '}
          <code>{TEMPLATE_VARIABLE}</code>
          {' variable before use. Never paste secrets into either prompt.'}
        </p>
        <ul>
          <li>
            <button class="secondary" onClick={() => onOpen(SETUP_PROMPT_LINK)}>
              Open Claude Code setup prompt
            </button>
          </li>
          <li>
            <button class="secondary" onClick={() => onOpen(AUDIT_PROMPT_LINK)}>
              Open Pellam post-install audit prompt
            </button>
          </li>
        </ul>
        <p class="muted">Bundled copies: Tessel Core Installer.app/Contents/Resources/resources/prompts/</p>
      </section>
    </main>
  );
}
