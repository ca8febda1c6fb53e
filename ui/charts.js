// Canvas line chart and sample series; kept as a module, the page does not load it.

export class ChartRenderer {
    constructor(canvas) {
        this.canvas = canvas;
        this.ctx = canvas.getContext('2d');
    }

    drawLine(data, { color = '#667eea', maxValue = 100 } = {}) {
        const { width, height } = this.canvas;
        const ctx = this.ctx;
        ctx.clearRect(0, 0, width, height);
        if (data.length < 2) {
            return;
        }
        const step = width / (data.length - 1);
        ctx.strokeStyle = color;
        ctx.lineWidth = 2;
        ctx.beginPath();
        data.forEach((value, i) => {
            const y = height - (Math.min(value, maxValue) / maxValue) * height;
            if (i === 0) {
                ctx.moveTo(0, y);
            } else {
                ctx.lineTo(i * step, y);
            }
        });
        ctx.stroke();
    }
}

export function generateMockData(count = 30, min = 0, max = 100) {
    return Array.from({ length: count }, () => min + Math.random() * (max - min));
}
