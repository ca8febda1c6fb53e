// Earnings calculations, trends, history table and charts.
