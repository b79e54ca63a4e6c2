# Plots of a kavo_bench run. Call as: gnuplot -e "dir='RESULTS'" plots.gp
# Reads the plot data that kavo_bench writes beside results.csv.
load dir.'/plot_series.gp'

set terminal pngcairo size 1100,750 font ',11'
set grid
set key outside right top
set linetype 1 lc rgb '#d62728' lw 2
set linetype 2 lc rgb '#7f7f7f' lw 2
set linetype 3 lc rgb '#8c564b' lw 2
set linetype 4 lc rgb '#2ca02c' lw 2
set linetype 5 lc rgb '#1f77b4' lw 2
set linetype 6 lc rgb '#9467bd' lw 2
set linetype 7 lc rgb '#ff7f0e' lw 2
set linetype 8 lc rgb '#e377c2' lw 2
set linetype 9 lc rgb '#17becf' lw 2

data = dir.'/plot_lossless.dat'
set logscale x
set ylabel 'bits per pixel (lower is better)'
set label 1 'filled: 1 thread, open: all threads' at screen 0.01, screen 0.02

set output dir.'/lossless_encode.png'
set title 'Lossless: size against encode speed'
set xlabel 'encode speed, MP/s (log scale)'
plot for [i=0:lossless_blocks-1] data index i using 3:2 with linespoints \
     lt lossless_type[i+1] pt lossless_point[i+1] ps 1.5 title columnheader(1), \
     for [i=0:lossless_blocks-1] data index i using 3:2:(lossless_point[i+1] == 7 ? stringcolumn(1) : '') with labels offset 0.6,0.6 \
     left font ',8' notitle

set output dir.'/lossless_decode.png'
set title 'Lossless: size against decode speed'
set xlabel 'decode speed, MP/s (log scale)'
plot for [i=0:lossless_blocks-1] data index i using 4:2 with linespoints \
     lt lossless_type[i+1] pt lossless_point[i+1] ps 1.5 title columnheader(1), \
     for [i=0:lossless_blocks-1] data index i using 4:2:(lossless_point[i+1] == 7 ? stringcolumn(1) : '') with labels offset 0.6,0.6 \
     left font ',8' notitle

unset label 1
unset logscale x
set output dir.'/lossy_rd.png'
set title 'Lossy: PSNR against size'
set xlabel 'bits per pixel'
set ylabel 'PSNR over the 8-bit samples, dB'
set key inside right bottom
plot for [i=0:lossy_blocks-1] dir.'/plot_lossy.dat' index i using 2:3 with linespoints \
     lt lossy_type[i+1] pt 7 title columnheader(1)
