<?php
// app.php: CPU benchmark shaped like a web request of a framework application.
// Many small user functions and methods, getters/setters, a tiny DI container,
// routing with preg_match, templating with str_replace/htmlspecialchars,
// array_map/array_filter with closures, recursion (tree walk, fib), object
// creation, static and interface calls.  argv[1] = number of requests.
// Prints a checksum on stdout and {"loop_s":...,"jit":...} on stderr (jit: whether
// opcache's JIT is really on, since an executor override switches it off).

interface Middleware { public function handle(Request $r, callable $next): Response; }

final class Request {
    private array $attrs = [];
    public function __construct(private string $method, private string $path, private array $query) {}
    public function getMethod(): string { return $this->method; }
    public function getPath(): string { return $this->path; }
    public function get(string $k, $d = null) { return $this->query[$k] ?? $d; }
    public function setAttribute(string $k, $v): void { $this->attrs[$k] = $v; }
    public function getAttribute(string $k) { return $this->attrs[$k] ?? null; }
}

final class Response {
    private array $headers = [];
    public function __construct(private string $body = '', private int $status = 200) {}
    public function withHeader(string $k, string $v): self { $c = clone $this; $c->headers[strtolower($k)] = $v; return $c; }
    public function getBody(): string { return $this->body; }
    public function getStatus(): int { return $this->status; }
    public function getHeaders(): array { return $this->headers; }
}

final class Container {
    private array $factories = [];
    private array $instances = [];
    public function set(string $id, Closure $f): void { $this->factories[$id] = $f; }
    public function has(string $id): bool { return isset($this->factories[$id]); }
    public function get(string $id) {
        if (!isset($this->instances[$id])) {
            $this->instances[$id] = ($this->factories[$id])($this);
        }
        return $this->instances[$id];
    }
}

final class Router {
    private array $routes = [];
    public function add(string $method, string $pattern, string $handler): void {
        $regex = '#^' . preg_replace('#\{(\w+)\}#', '(?P<$1>[^/]+)', $pattern) . '$#';
        $this->routes[] = [$method, $regex, $handler];
    }
    public function match(Request $r): ?array {
        foreach ($this->routes as [$m, $regex, $h]) {
            if ($m === $r->getMethod() && preg_match($regex, $r->getPath(), $mm)) {
                return [$h, array_filter($mm, 'is_string', ARRAY_FILTER_USE_KEY)];
            }
        }
        return null;
    }
}

class Entity {
    private static int $seq = 0;
    protected int $id;
    public function __construct(protected string $name, protected float $price, protected array $tags) { $this->id = ++self::$seq; }
    public function getId(): int { return $this->id; }
    public function getName(): string { return $this->name; }
    public function getPrice(): float { return $this->price; }
    public function getTags(): array { return $this->tags; }
    public function setPrice(float $p): void { $this->price = $p; }
    public function isExpensive(): bool { return $this->getPrice() > 50.0; }
}
final class Product extends Entity {
    public function getSlug(): string { return Str::slug($this->getName()); }
}

final class Str {
    public static function slug(string $s): string { return trim(preg_replace('/[^a-z0-9]+/', '-', strtolower($s)), '-'); }
    public static function escape(string $s): string { return htmlspecialchars($s, ENT_QUOTES); }
    public static function limit(string $s, int $n): string { return strlen($s) > $n ? substr($s, 0, $n) . '...' : $s; }
}

final class Repository {
    public function __construct(private array $rows) {}
    public function findAll(): array {
        return array_map(fn(array $r) => new Product($r['name'], $r['price'], $r['tags']), $this->rows);
    }
    public function findBy(callable $pred): array { return array_values(array_filter($this->findAll(), $pred)); }
}

final class Validator {
    private array $rules = ['name' => '/^[A-Za-z0-9 ]{3,40}$/', 'price' => '/^\d+(\.\d+)?$/'];
    public function validate(Entity $e): array {
        $errors = [];
        if (!preg_match($this->rules['name'], $e->getName())) { $errors[] = 'name'; }
        if (!preg_match($this->rules['price'], (string)$e->getPrice())) { $errors[] = 'price'; }
        return $errors;
    }
}

final class View {
    public function __construct(private string $tpl) {}
    public function render(array $vars): string {
        $search = []; $replace = [];
        foreach ($vars as $k => $v) { $search[] = '{{' . $k . '}}'; $replace[] = Str::escape((string)$v); }
        return str_replace($search, $replace, $this->tpl);
    }
}

final class Timing implements Middleware {
    public function handle(Request $r, callable $next): Response { $resp = $next($r); return $resp->withHeader('X-Time', '1'); }
}
final class Auth implements Middleware {
    public function handle(Request $r, callable $next): Response {
        $r->setAttribute('user', $r->get('user', 'anon'));
        return $next($r);
    }
}

final class Kernel {
    private array $middlewares;
    public function __construct(private Container $c) { $this->middlewares = [new Timing(), new Auth()]; }
    public function handle(Request $r): Response {
        $core = fn(Request $r): Response => $this->dispatch($r);
        $pipeline = array_reduce(array_reverse($this->middlewares),
            fn(callable $next, Middleware $m) => fn(Request $r) => $m->handle($r, $next), $core);
        return $pipeline($r);
    }
    private function dispatch(Request $r): Response {
        $match = $this->c->get('router')->match($r);
        if ($match === null) { return new Response('not found', 404); }
        [$h, $params] = $match;
        return $this->$h($r, $params);
    }
    private function listAction(Request $r, array $params): Response {
        $repo = $this->c->get('repo');
        $products = $repo->findBy(fn(Product $p) => $p->isExpensive() || in_array($params['cat'] ?? '', $p->getTags(), true));
        usort($products, fn(Product $a, Product $b) => $a->getPrice() <=> $b->getPrice());
        $validator = $this->c->get('validator');
        $view = $this->c->get('row_view');
        $out = '';
        foreach ($products as $p) {
            if ($validator->validate($p)) { continue; }
            $p->setPrice(round($p->getPrice() * 1.2, 2));
            $out .= $view->render(['id' => $p->getId(), 'name' => Str::limit($p->getName(), 20), 'slug' => $p->getSlug(),
                                   'price' => sprintf('%.2f', $p->getPrice()), 'tags' => implode(',', $p->getTags())]);
        }
        $tree = $this->c->get('menu');
        $out .= $this->renderMenu($tree, 0);
        $out .= fib(12);
        return new Response($out);
    }
    private function renderMenu(array $node, int $depth): string {
        $s = str_repeat(' ', $depth) . Str::escape($node['label']) . "\n";
        foreach ($node['children'] as $child) { $s .= $this->renderMenu($child, $depth + 1); }
        return $s;
    }
}

function fib(int $n): int { return $n < 2 ? $n : fib($n - 1) + fib($n - 2); }

function make_menu(int $depth, int $fan, string $prefix): array {
    $children = [];
    if ($depth > 0) { for ($i = 0; $i < $fan; $i++) { $children[] = make_menu($depth - 1, $fan, "$prefix.$i"); } }
    return ['label' => "Item <$prefix>", 'children' => $children];
}

function bootstrap(): Container {
    $c = new Container();
    $c->set('router', function () {
        $r = new Router();
        $r->add('GET', '/', 'homeAction');
        $r->add('GET', '/blog/{slug}', 'blogAction');
        $r->add('POST', '/cart/{id}', 'cartAction');
        $r->add('GET', '/products/{cat}', 'listAction');
        return $r;
    });
    $rows = [];
    for ($i = 0; $i < 40; $i++) {
        $rows[] = ['name' => "Product number $i", 'price' => fmod($i * 7.3, 100) + 0.5, 'tags' => ['t' . ($i % 5), 'x' . ($i % 3)]];
    }
    $c->set('repo', fn() => new Repository($rows));
    $c->set('validator', fn() => new Validator());
    $c->set('row_view', fn() => new View('<tr><td>{{id}}</td><td><a href="/p/{{slug}}">{{name}}</a></td><td>{{price}}</td><td>{{tags}}</td></tr>'));
    $c->set('menu', fn() => make_menu(3, 4, 'm'));
    return $c;
}

$requests = (int)($argv[1] ?? 3000);
$t0 = hrtime(true);
$c = bootstrap();
$kernel = new Kernel($c);
$sum = 0;
for ($i = 0; $i < $requests; $i++) {
    $resp = $kernel->handle(new Request('GET', '/products/t' . ($i % 5), ['user' => 'u' . $i]));
    $sum = ($sum + strlen($resp->getBody()) + $resp->getStatus() + count($resp->getHeaders())) % 1000000007;
}
$t1 = hrtime(true);
echo "checksum $sum\n";
fwrite(STDERR, json_encode(['loop_s' => ($t1 - $t0) / 1e9, 'peak_mem' => memory_get_peak_usage(),
    'jit' => function_exists('opcache_get_status') && (opcache_get_status(false)['jit']['on'] ?? false)]) . "\n");
