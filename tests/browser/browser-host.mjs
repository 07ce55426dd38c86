// The one Chromium of a browser test run: started by run.sh, it prints the address that the test
// files connect to and runs until run.sh ends it.
import { createRequire } from 'node:module';
import path from 'node:path';

const web = process.env.TSL_BROWSER_WEB;
if (!web) throw new Error('TSL_BROWSER_WEB is not set; run the browser tests through run.sh');
const { chromium } = createRequire(path.join(web, 'package.json'))('playwright-core');
const { launchOptions } = await import('./support.mjs');

const server = await chromium.launchServer(launchOptions());
process.stdout.write(`${server.wsEndpoint()}\n`);
const stop = () => void server.close().finally(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
