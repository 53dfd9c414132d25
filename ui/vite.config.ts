import { defineConfig } from 'vite';

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The program embeds exactly what lands here; keep it small and free of maps.
    sourcemap: false,
    modulePreload: false,
  },
});
