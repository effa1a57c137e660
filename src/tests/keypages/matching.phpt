--TEST--
Key pages: the first page whose matcher type (any case), method ("*" or any case) and pattern ("=" exact in any case, "/" or "#" a regular expression) match decides; a bad pattern skips its page
--INI--
korvane.log_level=1
--FILE--
<?php
$pages = [
    ['id' => 'post-only', 'http_method' => 'POST', 'matcher_type' => 'uri', 'matcher_pattern' => '=/checkout', 'profile' => true],
    ['id' => 'exact', 'http_method' => 'get', 'matcher_type' => 'URI', 'matcher_pattern' => '=/Checkout', 'profile' => true],
    ['id' => 'regex', 'matcher_type' => 'uri', 'matcher_pattern' => '#/api/v[0-9]+/#', 'profile' => false],
    ['id' => 'later-regex', 'matcher_type' => 'uri', 'matcher_pattern' => '#/api/#', 'profile' => true],
    ['id' => 'anchored', 'matcher_type' => 'uri', 'matcher_pattern' => '/^\/shop$/i', 'profile' => true],
    ['id' => 'plain', 'matcher_type' => 'uri', 'matcher_pattern' => '/plain/', 'profile' => true],
    ['id' => 'no-prefix', 'matcher_type' => 'uri', 'matcher_pattern' => 'other', 'profile' => true],
    ['id' => 'no-type', 'matcher_pattern' => '=/typeless', 'profile' => true],
    ['id' => 'controller', 'matcher_type' => 'controller', 'matcher_pattern' => '#Shop::index#', 'profile' => true],
];
korvane_test_key_pages($pages);
$cases = [
    ['uri', 'POST', '/checkout'],
    ['uri', 'GET', '/checkout'],
    ['uri', 'GET', '/checkout?x=1'],
    ['uri', 'GET', '/v1/api/v2/list'],   // the earlier regex page decides
    ['uri', 'GET', '/api/list'],
    ['uri', 'GET', '/SHOP'],
    ['uri', 'GET', '/shop/x'],
    ['uri', 'GET', '/plain/x'],
    ['uri', 'GET', 'other'],
    ['uri', 'GET', '/typeless'],
    ['uri', 'GET', 'App\\Shop::index'],
    ['controller', 'GET', 'App\\Shop::index'],
    ['Controller', 'GET', '/checkout'],
];
foreach ($cases as [$type, $method, $subject]) {
    printf("%-10s %-4s %-18s => %s\n", $type, $method, $subject, korvane_test_key_page_match($type, $method, $subject) ?? '-');
}
ini_set('korvane.log_level', '2');
korvane_test_key_pages([['id' => 'broken', 'matcher_type' => 'uri', 'matcher_pattern' => '/(unclosed/', 'profile' => true],
                        ['id' => 'after', 'matcher_type' => 'uri', 'matcher_pattern' => '#x#', 'profile' => true]]);
echo "broken pattern => " . korvane_test_key_page_match("uri", "GET", "/(x") . "\n";
?>
--EXPECTF--
uri        POST /checkout          => post-only
uri        GET  /checkout          => exact
uri        GET  /checkout?x=1      => -
uri        GET  /v1/api/v2/list    => regex
uri        GET  /api/list          => later-regex
uri        GET  /SHOP              => anchored
uri        GET  /shop/x            => -
uri        GET  /plain/x           => plain
uri        GET  other              => -
uri        GET  /typeless          => -
uri        GET  App\Shop::index    => -
controller GET  App\Shop::index    => controller
Controller GET  /checkout          => -
%s[Warning] Can't compile regex '/(unclosed/', error code %d
broken pattern => after
