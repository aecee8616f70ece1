#!/usr/bin/perl
# Builds a MaxMind DB from a range table (first last asn country company, one blank
# between fields) for the lookup oracle: write_mmdb.pl <table> <database>.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($table, $database) = @ARGV;
die "usage: write_mmdb.pl <table> <database>\n" unless defined $database;
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 28,
    database_type         => 'zeltrop-asn-oracle',
    languages             => ['en'],
    description           => { en => 'asn module lookup oracle' },
    # Documentation and private ranges are what the tests use.
    remove_reserved_networks => 0,
    map_key_type_callback => sub { 'utf8_string' },
);
open my $in, '<', $table or die "$table: $!\n";
while (my $line = <$in>) {
    chomp $line;
    next if $line eq '';
    my ($low, $high, $asn, $country, $company) = split / /, $line, 5;
    $tree->insert_range($low, $high,
        { asn => $asn, country => $country, company => $company });
}
close $in;
open my $out, '>:raw', $database or die "$database: $!\n";
$tree->write_tree($out);
close $out or die "$database: $!\n";
