// What the agent-stack panel draws for one agent-stack document: the three status lines and which
// of the boxes below them apply. Derived afresh from the document at every drawing.
import { asFlag, asList, asRecord, asText, asTextList } from './documents.js';

// The one box drawn below the status lines.
export const STACK_BOX = Object.freeze({
  RETRY: 'retry', // the gateway is down
  MODEL: 'model', // the gateway is up without a model
  CONNECT: 'connect', // healthy, tool auth not configured
  READY: 'ready', // healthy, tool auth configured
});

// Tool auth counts as configured for this exact status only; another letter case does not.
const TOOL_AUTH_CONFIGURED = 'configured';

// None when there is no document (the panel's short form); else the lines and boxes of the full form.
export function agentStackModel(sidecar) {
  if (sidecar === null || sidecar === undefined) return null;
  const document = asRecord(sidecar);
  const gateway = asRecord(document.gateway);
  const composio = asRecord(document.composio);
  const gatewayUp = asFlag(gateway.service_up);
  const modelConfigured = asFlag(gateway.model_configured);
  const toolAuthConfigured = asText(composio.status) === TOOL_AUTH_CONFIGURED;
  const servers = asTextList(document.mcpServers);
  const receipts = asList(document.receipts);

  let box;
  if (!gatewayUp) box = STACK_BOX.RETRY;
  else if (!modelConfigured) box = STACK_BOX.MODEL;
  else box = toolAuthConfigured ? STACK_BOX.READY : STACK_BOX.CONNECT;

  return {
    gatewayLine:
      'Gateway (' +
      asText(gateway.url) +
      '): ' +
      (gatewayUp ? 'running' : 'NOT RUNNING') +
      (gatewayUp && !modelConfigured ? ' — no model configured' : ''),
    serversLine: 'MCP servers: ' + (servers.length > 0 ? servers.join(', ') : 'none'),
    toolAuthLine: 'Tool auth (Composio): ' + asText(composio.status) + ' (' + asText(composio.keyStorage) + ')',
    box,
    offerUpdate: gatewayUp,
    latestReceipt: receipts.length > 0 ? asText(receipts[receipts.length - 1]) : null,
  };
}
