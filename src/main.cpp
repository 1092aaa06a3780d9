#include <cstdio>

int main() {
    std::puts("Quorlin 模型下载工具: 窗口尚在建设中");
    return 0;
}
