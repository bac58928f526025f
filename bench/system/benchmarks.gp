# The plot of docs/benchmarks.png, from the system benchmark's data files:
#   gnuplot -e "datadir='DIR'" -e "output='docs/benchmarks.png'" bench/system/benchmarks.gp
# Three panels of bytes per reply (one per page size, log scale) and one of
# request latency.
if (!exists("datadir")) datadir = "."
if (!exists("output")) output = "benchmarks.png"

set terminal pngcairo size 1600,1150 font "DejaVu Sans,11"
set output output
set multiplot layout 2,2 title "VESKCore relay: bytes per reply on the link, and request latency" font ",14"

set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set boxwidth 0.95
set grid ytics
set xtics scale 0 rotate by 20 right font ",9"
set key top left font ",9" maxrows 3 samplen 1.5
set logscale y
set format y "10^{%T}"
set ylabel "bytes (log scale)"
set yrange [10:5e7]

array pages[3] = ["10 KB", "100 KB", "1 MB"]
bytes = datadir . "/bytes.dat"
do for [i = 1:3] {
    set title pages[i] . " page: reply after each edit"
    plot bytes index (i - 1) using 2:xtic(1) title "relay reply" lc rgb "#d62728", \
         ""    index (i - 1) using 4 title "brotli -q 11" lc rgb "#9467bd", \
         ""    index (i - 1) using 3 title "gzip -9" lc rgb "#8c564b", \
         ""    index (i - 1) using 5 title "zstd -19 --patch-from" lc rgb "#1f77b4", \
         ""    index (i - 1) using 6 title "xdelta3 -9" lc rgb "#17becf", \
         ""    index (i - 1) using 7 title "full body" lc rgb "#7f7f7f"
}

set title "Latency of one request (unchanged page)"
set ylabel "milliseconds (log scale)"
set format y "%g"
set yrange [*:*]
set autoscale y
set xtics rotate by 0 font ",11" offset 0,0
plot datadir . "/latency.dat" using 2:xtic(1) title "relay, median" lc rgb "#d62728", \
     "" using 3 title "relay, p95" lc rgb "#ff9896", \
     "" using 4 title "direct curl, median" lc rgb "#1f77b4", \
     "" using 5 title "direct curl, p95" lc rgb "#aec7e8"

unset multiplot
