# The portal page of the bridge tests, on Node and bundled for chromium, with
# its own pinned npm packages. Included from tests/CMakeLists.txt before the
# test folders, so each of them sees these names (one target builds both, so
# no generator runs npm twice):
#   KK_PADES_PAGE_PATH            page.mjs, the Node page
#   KK_BROWSER_PAGE_DRIVER_PATH   drive.mjs, the page in headless chromium
#   KK_BROWSER_VISIT_PATH         visit.mjs, a button of any page pressed in chromium
#   kk_browser_page               the target that builds them
set(pades_page_src ${CMAKE_CURRENT_LIST_DIR})
set(pades_page ${CMAKE_BINARY_DIR}/tests/ws_server/pades_page)
set(KK_PADES_PAGE_PATH ${pades_page}/page.mjs)
set(KK_BROWSER_PAGE_DRIVER_PATH ${pades_page}/drive.mjs)
set(KK_BROWSER_VISIT_PATH ${pades_page}/visit.mjs)

kk_npm_ci(${pades_page_src} ${pades_page})

set(pades_page_sources page.mjs pades_client.mjs browser.mjs buffer_shim.mjs drive.mjs visit.mjs)
set(pades_page_copies)
foreach(file IN LISTS pades_page_sources)
  add_custom_command(OUTPUT ${pades_page}/${file}
    COMMAND ${CMAKE_COMMAND} -E copy ${pades_page_src}/${file} ${pades_page}/${file}
    DEPENDS ${pades_page_src}/${file} ${pades_page}/node_modules/.package-lock.json)
  list(APPEND pades_page_copies ${pades_page}/${file})
endforeach()

# One classic script for the browser; @signpdf wants Node's Buffer, which the
# buffer package stands in for.
add_custom_command(OUTPUT ${pades_page}/kk-page.js
  COMMAND node_modules/.bin/esbuild browser.mjs --bundle --format=iife --platform=browser
          --inject:buffer_shim.mjs --log-level=warning --outfile=kk-page.js
  WORKING_DIRECTORY ${pades_page}
  DEPENDS ${pades_page_copies})

add_custom_target(kk_browser_page DEPENDS ${pades_page_copies} ${pades_page}/kk-page.js)
