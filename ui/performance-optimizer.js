// Responsiveness helpers (debounce, throttle, virtual scrolling) and press feedback.
(function () {
    'use strict';

    // Calls func with the last arguments once `wait` ms pass without a call.
    function debounce(func, wait) {
        let timer = null;
        return function (...args) {
            clearTimeout(timer);
            timer = setTimeout(() => {
                timer = null;
                func.apply(this, args);
            }, wait);
        };
    }

    // Runs func at once unless it ran less than `limit` ms ago; calls in
    // that window are dropped, not deferred.
    function throttle(func, limit) {
        let lastRun = -Infinity;
        return function (...args) {
            const now = Date.now();
            if (now - lastRun < limit) {
                return undefined;
            }
            lastRun = now;
            return func.apply(this, args);
        };
    }

    function optimizeAnimation(element) {
        element.style.willChange = 'transform, opacity';
        element.style.transition = 'transform 0.2s cubic-bezier(0.4, 0, 0.2, 1), opacity 0.2s ease';
    }

    class VirtualScroller {
        constructor(container, items, renderItem, itemHeight = 60) {
            this.container = container;
            this.items = items;
            this.renderItem = renderItem;
            this.itemHeight = itemHeight;
            this.visibleCount = Math.ceil(container.clientHeight / itemHeight) + 2;
            this.startIndex = 0;
        }

        render() {
            const shown = this.items.slice(this.startIndex, this.startIndex + this.visibleCount);
            this.container.replaceChildren(...shown.map((item, i) => this.renderItem(item, this.startIndex + i)));
            this.container.style.height = (this.items.length * this.itemHeight) + 'px';
        }

        onScroll() {
            this.startIndex = Math.floor(this.container.scrollTop / this.itemHeight);
            this.render();
        }
    }

    // Queued DOM changes run together in the next animation frame.
    class DOMBatchUpdater {
        constructor() {
            this.updates = [];
            this.scheduled = false;
        }

        add(update) {
            this.updates.push(update);
            if (!this.scheduled) {
                this.scheduled = true;
                requestAnimationFrame(() => this.flush());
            }
        }

        flush() {
            const updates = this.updates;
            this.updates = [];
            this.scheduled = false;
            updates.forEach((update) => update());
        }
    }

    // Only the buttons and inputs of the loaded document get feedback;
    // elements drawn later by the views are left as they are.
    function addPressFeedback() {
        document.querySelectorAll('button').forEach((button) => {
            const press = () => {
                button.style.transform = 'scale(0.98)';
                button.style.opacity = '0.9';
            };
            const release = () => {
                button.style.transform = 'scale(1)';
                button.style.opacity = '1';
            };
            button.addEventListener('mousedown', press);
            button.addEventListener('mouseup', release);
            button.addEventListener('mouseleave', release);
        });
        document.querySelectorAll('input').forEach((input) => {
            input.addEventListener('focus', () => {
                input.style.transform = 'scale(1.01)';
                input.style.transition = 'all 0.15s ease';
            });
            input.addEventListener('blur', () => {
                input.style.transform = 'scale(1)';
            });
        });
    }

    const domUpdater = new DOMBatchUpdater();

    window.debounce = debounce;
    window.throttle = throttle;
    window.optimizeAnimation = optimizeAnimation;
    window.VirtualScroller = VirtualScroller;
    window.DOMBatchUpdater = DOMBatchUpdater;
    window.domUpdater = domUpdater;
    window.PerformanceOptimizer = { debounce, throttle, optimizeAnimation, VirtualScroller, domUpdater };

    document.addEventListener('DOMContentLoaded', addPressFeedback);
})();
