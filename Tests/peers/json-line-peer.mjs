// What the test peers share: the command loop on standard input and output, and waiting for a state.
import readline from 'node:readline';

// Answers one JSON command per line on standard input with one JSON line on standard output, in the
// order the answers are ready. The peer ends when its input closes or on SIGTERM.
export function serveCommands(command) {
  const input = readline.createInterface({ input: process.stdin });
  input.on('line', async (line) => {
    const answer = await command(JSON.parse(line));
    process.stdout.write(JSON.stringify(answer) + '\n');
  });
  input.on('close', () => process.exit(0));
  process.on('SIGTERM', () => process.exit(0));
}

// Promises that settle once a check holds; wake() checks them again after each change of state.
export class Waiters {
  #pending = [];

  wake() {
    for (const waiter of this.#pending.splice(0)) {
      if (!waiter()) this.#pending.push(waiter);
    }
  }

  // Resolves with the check's first truthy value.
  until(check) {
    return new Promise((resolve) => {
      const waiter = () => { const value = check(); if (value) { resolve(value); return true; } return false; };
      if (!waiter()) this.#pending.push(waiter);
    });
  }
}
