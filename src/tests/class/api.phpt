--TEST--
KorvaneProbe API: the reflected class, argument errors, unbuilt objects, comparison, count, clone, debug view and the browser snippet
--INI--
korvane.log_level=4
korvane.log_file={PWD}/api.log
korvane.server_id=env-id
korvane.server_token=env-token
korvane.agent_socket=unix:///nonexistent/agent.sock
korvane.apm_browser_key=BKEY
--FILE--
<?php
$class = new ReflectionClass('KorvaneProbe');
echo 'final: ', var_export($class->isFinal(), true), "\n";
foreach ($class->getMethods() as $m) {
    $params = array_map(fn($p) => $p->getType() . ' $' . $p->getName() . ($p->isOptional() ? ' = ' .
        ($p->isDefaultValueAvailable() ? var_export($p->getDefaultValue(), true) : '?') : ''), $m->getParameters());
    printf("%s%s(%s)%s\n", $m->isStatic() ? 'static ' : '', $m->getName(), implode(', ', $params),
        $m->hasReturnType() ? ': ' . $m->getReturnType() : '');
}

// Argument errors come from the engine's parameter checks.
$calls = [
    'no query' => fn() => new KorvaneProbe(),
    'five arguments' => fn() => new KorvaneProbe('q', 'i', 't', 'a', 'x'),
    'array query' => fn() => new KorvaneProbe([]),
    'enable(1)' => fn() => (new KorvaneProbe('q'))->enable(1),
    'setTag array' => fn() => KorvaneProbe::setTag('k', ['v']),
    'setTag null' => fn() => KorvaneProbe::setTag('k', null),
    'setTag object' => fn() => KorvaneProbe::setTag('k', new stdClass()),
    'setTransactionName()' => fn() => KorvaneProbe::setTransactionName(),
    'addMarker()' => fn() => KorvaneProbe::addMarker(),
    'getBrowserProbe([])' => fn() => KorvaneProbe::getBrowserProbe([]),
];
foreach ($calls as $name => $call) {
    try {
        $call();
        echo "$name: no error\n";
    } catch (Throwable $e) {
        echo "$name: ", get_class($e), ': ', $e->getMessage(), "\n";
    }
}
// Scalars of the four types are accepted.
foreach (['s', true, 3, 1.5] as $v) KorvaneProbe::setTag('k', $v);
KorvaneProbe::addMarker('m');

// A command-line script without KORVANE_QUERY has no main probe: the object stays
// unbuilt and every instance method but getHeapUsage says so and returns null.
$main = KorvaneProbe::getMainInstance();
foreach (['isVerified', 'getResponseLine', 'setConfiguration', 'enable', 'disable', 'close', 'discard',
          'createSubProfileQuery', 'getHeapUsage'] as $method) {
    echo "$method: ", var_export($main->$method(), true), "\n";
}

// Built objects: the settings stand in for missing arguments; nothing is enabled.
$p = new KorvaneProbe('a=1&signature=S');
var_dump($p);
echo 'count: ', count($p), "\n";
echo 'static isEnabled: ', var_export(KorvaneProbe::isEnabled(), true), "\n";
echo 'disable unenabled: ', var_export($p->disable(), true), "\n";
echo 'subprofile unenabled: ', var_export($p->createSubProfileQuery(), true), "\n";
echo 'enable without agent: ', var_export($p->enable(), true), ', enabled: ',
    var_export(KorvaneProbe::isEnabled(), true), "\n";
try { clone $p; } catch (Error $e) { echo get_class($e), ': ', $e->getMessage(), "\n"; }

// Equality compares query, id, token and address without regard to case.
$a = fn(...$args) => new KorvaneProbe(...$args);
$cases = [
    'same four texts' => [['q=1&signature=S', 'i', 't', 'unix:///x'], ['q=1&signature=S', 'i', 't', 'unix:///x']],
    'other case' => [['q=1&signature=S', 'i', 't', 'unix:///x'], ['Q=1&SIGNATURE=s', 'I', 'T', 'UNIX:///X']],
    'settings vs explicit' => [['q=1&signature=S'], ['q=1&signature=S', 'env-id', 'env-token', 'unix:///nonexistent/agent.sock']],
    'other query' => [['q=1&signature=S', 'i', 't', 'unix:///x'], ['q=2&signature=S', 'i', 't', 'unix:///x']],
    'longer token' => [['q=1&signature=S', 'i', 't', 'unix:///x'], ['q=1&signature=S', 'i', 'tt', 'unix:///x']],
    'other address' => [['q=1&signature=S', 'i', 't', 'unix:///x'], ['q=1&signature=S', 'i', 't', 'unix:///y']],
];
foreach ($cases as $name => [$x, $y]) {
    echo "$name: ", var_export($a(...$x) == $a(...$y), true), "\n";
}
echo 'against stdClass: ', var_export($p == new stdClass(), true), "\n";

$tagged = KorvaneProbe::getBrowserProbe();
$bare = KorvaneProbe::getBrowserProbe(false);
echo 'tagged: ', var_export($tagged === "<script>$bare</script>", true), "\n";
echo 'bare: ', var_export(!str_contains($bare, '<script>') && str_contains($bare, 'browser_key="BKEY"') &&
    str_contains($bare, '/probe.js'), true), "\n";

echo preg_replace('/^.*\): /m', '', file_get_contents(__DIR__ . '/api.log'));
?>
--CLEAN--
<?php @unlink(__DIR__ . '/api.log'); ?>
--EXPECTF--
final: true
__construct(string $query, string $probeId = ?, string $probeToken = ?, string $outputUrl = ?)
isVerified(): ?bool
getResponseLine(): ?string
setConfiguration(?string $str = NULL): void
enable(): ?bool
static isEnabled(): bool
disable(): ?bool
close(): ?bool
discard(): ?bool
getHeapUsage(): int
createSubProfileQuery(): ?string
static getMainInstance(): KorvaneProbe
static addMarker(string $name): void
static setTransactionName(string $str): void
static setTag(string $key, string|int|float|bool $value): void
static getBrowserProbe(bool $add_tag = true): string
static startTracing(): void
static stopTracing(): void
no query: ArgumentCountError: KorvaneProbe::__construct() expects at least 1 argument, 0 given
five arguments: ArgumentCountError: KorvaneProbe::__construct() expects at most 4 arguments, 5 given
array query: TypeError: KorvaneProbe::__construct(): Argument #1 ($query) must be of type string, array given
enable(1): ArgumentCountError: KorvaneProbe::enable() expects exactly 0 arguments, 1 given
setTag array: TypeError: KorvaneProbe::setTag(): Argument #2 ($value) must be of type string, bool, int or float, array given
setTag null: TypeError: KorvaneProbe::setTag(): Argument #2 ($value) must be of type string, bool, int or float, null given
setTag object: TypeError: KorvaneProbe::setTag(): Argument #2 ($value) must be of type string, bool, int or float, stdClass given
setTransactionName(): ArgumentCountError: KorvaneProbe::setTransactionName() expects exactly 1 argument, 0 given
addMarker(): ArgumentCountError: KorvaneProbe::addMarker() expects exactly 1 argument, 0 given
getBrowserProbe([]): TypeError: KorvaneProbe::getBrowserProbe(): Argument #1 ($add_tag) must be of type bool, array given
isVerified: NULL
getResponseLine: NULL
setConfiguration: NULL
enable: NULL
disable: NULL
close: NULL
discard: NULL
createSubProfileQuery: NULL
getHeapUsage: 0
object(KorvaneProbe)#%d (9) {
  ["signature_verified"]=>
  bool(false)
  ["last_response_line"]=>
  string(0) ""
  ["agent"]=>
  string(30) "unix:///nonexistent/agent.sock"
  ["agent_is_connected"]=>
  bool(false)
  ["is_main_instance"]=>
  bool(false)
  ["is_enabled"]=>
  bool(false)
  ["internal_string_buffer_size_kb"]=>
  int(0)
  ["internal_heap_buffer_size_kb"]=>
  int(0)
  ["profiled_item"]=>
  int(0)
}
count: -1
static isEnabled: false
disable unenabled: false
subprofile unenabled: NULL
enable without agent: false, enabled: false
Error: Trying to clone an uncloneable object of class KorvaneProbe
same four texts: true
other case: true
settings vs explicit: true
other query: false
longer token: false
other address: false
against stdClass: false
tagged: true
bare: true
[Debug] APM: disabled
[Info] opcache extension is not loaded
[Info] APCu extension is not loaded
[Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
[Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
[Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
[Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
[Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
[Debug] APM: disabling for CLI
[Info] Can't find signature in query string
[Error] Probe #%d: This Probe object has not been fully constructed
[Error] Probe #%d: This Probe object has not been fully constructed
[Error] Probe #%d: This Probe object has not been fully constructed
[Error] Probe #%d: This Probe object has not been fully constructed
[Error] Probe #%d: This Probe object has not been fully constructed
[Error] Probe #%d: This Probe object has not been fully constructed
[Error] Probe #%d: This Probe object has not been fully constructed
[Error] Probe #%d: This Probe object has not been fully constructed
[Debug] Found signature : S...
[Info] Probe #%d: This probe has not been enabled yet and thereby can't be disabled
[Info] No key found in memory or key expired, continuing without validation
[Debug] Found network based probe stream (unix:///nonexistent/agent.sock)
[Warning] Unable to connect to socket : No such file or directory
%A
