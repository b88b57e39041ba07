import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';
import { fileURLToPath } from 'node:url';

// Service hosts come from the same variables as the native build settings.
const env = (name: string, fallback: string) => JSON.stringify(process.env[name] || fallback);
const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
  plugins: [preact()],
  define: {
    __TUQ_SUB_HOST__: env('TUQ_SUB_HOST_PRIMARY', 'sub.example.invalid'),
    __TUQ_WEB_HOST__: env('TUQ_WEB_HOST', 'www.example.invalid'),
    __TUQ_WEB_ORIGIN_HOST__: env('TUQ_WEB_ORIGIN_HOST', 'origin.example.invalid'),
    // The page tests' build sets it (src/render_probe.ts).
    __TUQ_RENDER_PROBE__: 'false',
  },
  resolve: {
    alias: {
      '@onest': here('./node_modules/@fontsource-variable/onest/files'),
      '@vazirmatn': here('./node_modules/vazirmatn/fonts/webfonts'),
    },
  },
  server: { port: 5173, strictPort: true },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    // Every asset is a file of its own: the shell serves them by path.
    assetsInlineLimit: 0,
    target: 'es2020',
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
