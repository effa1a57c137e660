--TEST--
SQL statements against real MariaDB and PostgreSQL servers through mysqli, pgsql and PDO: prepared executions are named after their query, direct queries and unknown statements only forward, and every outcome reads as without the profiler
--SKIPIF--
<?php if (!getenv('KORVANE_TESTHOOKS_SO')) die('skip needs KORVANE_TESTHOOKS_SO'); ?>
--FILE--
<?php
require __DIR__ . '/../instrument/child.inc';
// The servers are started by the test fixture; without them the test fails.
$state = (string) getenv('KORVANE_DB_STATE');
if (!is_file($state)) die("no database servers: KORVANE_DB_STATE='$state'\n");
$ext = ['pdo', 'mysqlnd', 'pdo_mysql', 'pdo_pgsql', 'mysqli', 'pgsql'];
$script = __DIR__ . '/server_cases.inc';
[, $plain] = korvane_test_child($script, $ext, false, [$state, 'plain']);
foreach (['sql' => 0x8, 'no sql flag' => 0x0] as $name => $flags) {
    [$status, $out] = korvane_test_child($script, $ext, true, [$state, (string) $flags]);
    [$outcomes, $edges] = explode("-- edges\n", $out, 2) + [1 => ''];
    echo "== $name: exit $status, outcomes ", $outcomes === $plain ? 'as without the profiler' : "differ:\n$outcomes", "\n", $edges;
}
echo $plain;
?>
--EXPECTF--
== sql: exit 0, outcomes as without the profiler
mysqli_stmt::bind_param x1
mysqli_stmt::execute?0=insert into t values (?, ?) x2
mysqli_stmt::close x4
mysqli_stmt_execute?0=select b from t where a %3D ? x1
mysqli_stmt_get_result x1
mysqli_stmt_close x1
mysqli_stmt::__construct x1
mysqli_stmt::execute?0=select count(*) from t x1
mysqli_stmt::get_result x2
mysqli_stmt::prepare x1
mysqli_stmt_prepare x1
mysqli_stmt::execute?0=select 5 x1
mysqli::query x1
mysqli_stmt::execute?0=insert into t values (1, "dup") x1
mysqli_stmt_execute?0=select ? x1
PDO::__construct x2
PDO::prepare x2
PDOStatement::execute?0=select b from t where a %3D ? x1
PDO::query x1
pg_prepare x5
pg_execute?0=select $1::int %2B 1 as v x3
pg_fetch_row x7
pg_last_error x3
pg_execute?0=select $1::text x1
pg_send_prepare x3
pg_get_result x2
pg_send_execute?0=select $1::text || $2::text x2
pg_query x1
pg_execute?0=select 1 / $1::int x1
PDOStatement::execute?0=select ?::int * 2 x1
== no sql flag: exit 0, outcomes as without the profiler
mysqli_stmt::bind_param x1
mysqli_stmt::execute x6
mysqli_stmt::close x4
mysqli_stmt_execute x3
mysqli_stmt_get_result x1
mysqli_stmt_close x1
mysqli_stmt::__construct x1
mysqli_stmt::get_result x2
mysqli_stmt::prepare x1
mysqli_stmt_prepare x1
mysqli::query x1
PDO::__construct x2
PDO::prepare x2
PDOStatement::execute x2
PDO::query x1
pg_prepare x5
pg_execute x7
pg_fetch_row x7
pg_last_error x3
pg_send_prepare x3
pg_get_result x2
pg_send_execute x2
pg_query x1
mysqli method: [true,true]
mysqli function with parameters: [true,[["x=1&y"]]]
mysqli constructed statement: [true,[2]]
mysqli stmt_init and prepare: [true,true,true,[5]]
mysqli direct query: ["6"]
mysqli duplicate key: mysqli_sql_exception: Duplicate entry '1' for key 'PRIMARY'
mysqli prepare error: mysqli_sql_exception: Table 'kvn.nosuch' doesn't exist
mysqli execute of a closed statement: Error: mysqli_stmt object is already closed
mysqli_stmt_execute wrong type: TypeError: mysqli_stmt_execute(): Argument #1 ($statement) must be of type mysqli_stmt, string given
mysqli_stmt_execute wrong parameters: TypeError: mysqli_stmt_execute(): Argument #2 ($params) must be of type ?array, string given
pdo mysql: [true,["x=1&y"],8]

Deprecated: pg_execute(): Automatic fetching of PostgreSQL connection is deprecated in %s on line 84
pgsql prepare and execute: ["PgSql\\Result",["42"],false,"ERROR:  prepared statement \"q1\" already exists",["2"],["3"]]

Deprecated: pg_prepare(): Automatic fetching of PostgreSQL connection is deprecated in %s on line 87

Deprecated: pg_execute(): Automatic fetching of PostgreSQL connection is deprecated in %s on line 87
pgsql default connection: ["PgSql\\Result",["a=b"]]
pgsql prepared before the profile: ["0"]
pgsql send: [true,true,["ab"]]
pgsql direct query: ["9"]
pgsql unknown statement: [false,"ERROR:  prepared statement \"nosuch\" does not exist"]
pgsql error in execution: [false,"ERROR:  division by zero"]
pg_send_prepare wrong connection: TypeError: pg_send_prepare(): Argument #1 ($connection) must be of type PgSql\Connection, string given
pg_send_prepare too few arguments: ArgumentCountError: pg_send_prepare() expects exactly 3 arguments, 2 given
pg_send_execute wrong parameters: TypeError: pg_send_execute(): Argument #3 ($params) must be of type array, string given
pg_prepare wrong name type: TypeError: pg_prepare(): Argument #2 ($statement_name) must be of type string, array given
pdo pgsql: [true,42]
