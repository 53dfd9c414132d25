import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    // Every wait inside a case is for a state, with its own generous limit;
    // a case as a whole may take minutes on a busy machine.
    testTimeout: 300_000,
    hookTimeout: 300_000,
    expect: { poll: { timeout: 30_000 } },
    // One browser and one server per file; files run one after the other.
    fileParallelism: false,
    // Several suites run at once; none keeps results for the next run.
    cache: false,
  },
});
