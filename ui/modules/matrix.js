// 矩阵运算模块
export class MatrixModule {}
