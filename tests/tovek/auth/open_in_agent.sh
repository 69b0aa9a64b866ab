#!/bin/sh
# The BROWSER command for the desktop's URL opener in tests: hands the URL to browser_agent.mjs
# through the inbox directory named by TOVEK_TEST_BROWSER_INBOX.
set -eu
printf '%s\n' "$1" >"$TOVEK_TEST_BROWSER_INBOX/url.tmp"
mv "$TOVEK_TEST_BROWSER_INBOX/url.tmp" "$TOVEK_TEST_BROWSER_INBOX/url"
