--TEST--
SQL statements through pdo_sqlite: prepared executions become frames named after the query, direct queries do not, and every outcome (results, errors, exceptions, warnings) reads as without the profiler
--SKIPIF--
<?php if (!getenv('KORVANE_TESTHOOKS_SO')) die('skip needs KORVANE_TESTHOOKS_SO'); ?>
--FILE--
<?php
require __DIR__ . '/child.inc';
$ext = ['pdo', 'pdo_sqlite'];
$script = __DIR__ . '/sqlite_cases.inc';
[, $plain] = korvane_test_child($script, $ext, false, ['plain']);
[, $idle] = korvane_test_child($script, $ext, true, ['plain']);
foreach (['sql' => 0x8, 'no sql flag' => 0x0] as $name => $flags) {
    [$status, $out] = korvane_test_child($script, $ext, true, [(string) $flags]);
    [$outcomes, $edges] = explode("-- edges\n", $out, 2) + [1 => ''];
    echo "== $name: exit $status, outcomes ", $outcomes === $plain ? 'as without the profiler' : "differ:\n$outcomes", "\n", $edges;
}
echo "== idle: ", $idle === $plain ? 'as without the profiler' : "differ:\n$idle", "\n";
echo $plain;
?>
--EXPECTF--
== sql: exit 0, outcomes as without the profiler
PDO::__construct x1
PDO::setAttribute x3
PDO::exec x1
PDO::prepare x2
PDOStatement::execute?0=insert into t values (?, ?) x8
PDO::query x1
PDOStatement::execute?0=select b from t where b %3D 'a%3Db%26c' or a %3D ? x2
== no sql flag: exit 0, outcomes as without the profiler
PDO::__construct x1
PDO::setAttribute x3
PDO::exec x1
PDO::prepare x2
PDOStatement::execute x10
PDO::query x1
== idle: as without the profiler
insert: [true,true]
duplicate key: PDOException: SQLSTATE[23000]: Integrity constraint violation: 19 UNIQUE constraint failed: t.a
direct query: 2
select: [true,["a=b&c","x"]]
too few parameters: true
wrong argument type: TypeError: PDOStatement::execute(): Argument #1 ($params) must be of type ?array, string given
too many arguments: ArgumentCountError: PDOStatement::execute() expects at most 1 argument, 2 given

Warning: PDOStatement::execute(): SQLSTATE[23000]: Integrity constraint violation: 19 UNIQUE constraint failed: t.a in %s on line 31
warning mode: [false,["23000",19,"UNIQUE constraint failed: t.a"]]
silent mode: [false,"23000"]
unbound execute via reflection: true
