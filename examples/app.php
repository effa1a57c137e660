<?php
// A small application for the demo: a page that renders a catalogue, with
// enough calls for a profile to show a few layers.

function price_with_tax(float $price): float
{
    return round($price * 1.2, 2);
}

function load_products(int $count): array
{
    $products = [];
    for ($i = 1; $i <= $count; $i++) {
        $products[] = ['id' => $i, 'name' => 'Product ' . $i, 'price' => $i * 3.5];
    }
    return $products;
}

function render_product(array $product): string
{
    return sprintf("<li>%s: %.2f</li>\n", htmlspecialchars($product['name']), price_with_tax($product['price']));
}

function render_page(array $products): string
{
    $html = "<html><body><ul>\n";
    foreach ($products as $product) {
        $html .= render_product($product);
    }
    return $html . "</ul></body></html>\n";
}

$page = render_page(load_products(200));
echo PHP_SAPI === 'cli' ? "rendered " . strlen($page) . " bytes\n" : $page;
