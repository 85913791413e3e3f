// Real chain: the borrow badge shows the status brisklot-gui --headless derives from the
// platform's instrument fields, for every spelling of the easy-to-borrow field the host reads,
// as the platform's instruments change.
'use strict';

const { describe, it, before, after } = require('node:test');
const h = require('../lib/harness');
const { Suite } = require('../lib/launcher');
const { RealChain, openConnected, skipReason, stopAll } = require('../lib/real-chain');

// An INSTRUMENTS message for AAPL with these additional fields.
function instrumentsMessage(additionalFields) {
  return { type: 'INSTRUMENTS', accountId: null, body: [{ id: 'AAPL', symbol: 'AAPL', description: 'Apple Inc.', type: 'STOCK', currency: 'USD', additionalFields }] };
}

describe('real chain: the borrow badge', { skip: skipReason }, () => {
  let suite;
  let chain;
  before(async () => {
    suite = await Suite.start();
    chain = new RealChain();
    await chain.start();
  });
  after(() => stopAll(suite, chain));

  it('shows the host\'s status for each field spelling', async () => {
    const { page } = await openConnected(suite, chain);
    // easy to borrow in the simulator (EASY_TO_BORROW "true"), from the lookup
    for (const symbol of ['TSLA', 'AAPL']) {
      await page.fill('#ob-symbol', symbol);
      await page.press('#ob-symbol', 'Enter');
      await h.expectText(page, '#ob-symbol-name', symbol === 'AAPL' ? 'Apple Inc.' : 'Tesla, Inc.', 15000);
      await h.expectText(page, '#ob-borrow', 'ETB');
    }
    await page.evaluate(() => document.activeElement.blur());
    // each change differs from the one before, so the badge moving is the event's doing
    const cases = [
      [{ EASY_TO_BORROW: 'True' }, 'HTB'],
      [{ VELOCITY_EASY_TO_BORROW: 'true' }, 'ETB'],
      [{ VISION_EASY_TO_BORROW: 'false' }, 'HTB'],
      [{ SHORTABLE: 'true', LOCATE_EASY_TO_BORROW_FLAG: 'true' }, 'ETB'],
      [{ SHORTABLE: 'true' }, ''],
      [{ EASY_TO_BORROW: 'true' }, 'ETB'],
    ];
    for (const [fields, badge] of cases) {
      await chain.sim.control('POST', '/__sim/push-messages', instrumentsMessage(fields));
      await h.expectText(page, '#ob-borrow', badge, 10000);
      await h.expectClass(page, '#ob-borrow', badge === 'ETB' ? 'etb' : 'htb', badge !== '');
    }
  });
});
