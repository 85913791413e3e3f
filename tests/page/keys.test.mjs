// Key presses as hotkey texts, and bindings as the splash lists them.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { bindingText, normaliseKey } from '../../frontend/keys.js';

describe('key normalisation', () => {
  const cases = [
    [{ key: 'a' }, 'A'],
    [{ key: 'é' }, 'É'],
    [{ key: '1' }, '1'],
    [{ key: 'F2' }, 'F2'],
    [{ key: 'ArrowUp' }, 'ArrowUp'],
    // the produced character, not the key cap: Shift+2 on a US layout
    [{ key: '@', shiftKey: true }, 'Shift+@'],
    [{ key: '!', shiftKey: true }, 'Shift+!'],
    [{ key: '?', shiftKey: true }, 'Shift+?'],
    [{ key: 'B', shiftKey: true }, 'Shift+B'],
    [{ key: 'x', ctrlKey: true, altKey: true, shiftKey: true }, 'Ctrl+Alt+Shift+X'],
    [{ key: 'Enter', ctrlKey: true }, 'Ctrl+Enter'],
    [{ key: 'q', altKey: true }, 'Alt+Q'],
    [{ key: 'k', metaKey: true }, 'K'],
    // a bare modifier is only the first half of a combination
    [{ key: 'Shift', shiftKey: true }, null],
    [{ key: 'Control', ctrlKey: true }, null],
    [{ key: 'Alt', altKey: true }, null],
    [{ key: 'Meta', metaKey: true }, null],
    [{ key: '' }, null],
    [{}, null],
  ];
  for (const [event, want] of cases) {
    it(`${JSON.stringify(event)} → ${want}`, () => assert.equal(normaliseKey(event), want));
  }
});

describe('binding text', () => {
  it('names the action and its own quantity, an unknown action by its name', () => {
    assert.deepEqual(
      [
        { action: 'limit_buy', quantity: 100 },
        { action: 'fill_half_bp' },
        { action: 'market_sell', quantity: 0 },
        { action: 'teleport', quantity: 5 },
      ].map(bindingText),
      ['Limit Buy (100)', '50% Buying Power', 'Market Sell', 'teleport (5)']
    );
  });
});
