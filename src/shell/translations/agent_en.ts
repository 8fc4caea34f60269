<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>TForm1</name>
    <message>
        <source>远程连接工具</source>
        <translation>Remote Connection Tool</translation>
    </message>
    <message>
        <source>服务器</source>
        <translation>Servers</translation>
    </message>
    <message>
        <source>开始</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>断线提示</source>
        <translation>Offline alerts</translation>
    </message>
    <message>
        <source>开机自启</source>
        <translation>Start at login</translation>
    </message>
    <message>
        <source>设备列表</source>
        <translation>Device list</translation>
    </message>
</context>
<context>
    <name>TFormAddServer</name>
    <message>
        <source>添加服务器</source>
        <translation>Add server</translation>
    </message>
    <message>
        <source>账号:</source>
        <translation>Account:</translation>
    </message>
    <message>
        <source>密码:</source>
        <translation>Password:</translation>
    </message>
    <message>
        <source>显示密码</source>
        <translation>Show password</translation>
    </message>
    <message>
        <source>账号或密码不能为空！</source>
        <translation>Account or password must not be empty!</translation>
    </message>
    <message>
        <source>&lt;a href="help"&gt;需要帮助？打开在线教程 &amp;gt;&lt;/a&gt;</source>
        <translation>&lt;a href="help"&gt;Need help? Open the online guide &amp;gt;&lt;/a&gt;</translation>
    </message>
    <message>
        <source>需要帮助？打开在线教程</source>
        <translation>Need help? Open the online guide</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>账号</source>
        <translation>Account</translation>
    </message>
    <message>
        <source>密码</source>
        <translation>Password</translation>
    </message>
</context>
<context>
    <name>TFormAddServerMulti</name>
    <message>
        <source>添加多个服务器</source>
        <translation>Add several servers</translation>
    </message>
    <message>
        <source>每个账号一行，SN与密码用空格分开:</source>
        <translation>One account per line, SN and password separated by a blank:</translation>
    </message>
    <message>
        <source>每个账号一行，SN与密码用空格分开</source>
        <translation>One account per line, SN and password separated by a blank</translation>
    </message>
    <message>
        <source>&lt;a href="help"&gt;需要帮助？打开在线教程 &amp;gt;&lt;/a&gt;</source>
        <translation>&lt;a href="help"&gt;Need help? Open the online guide &amp;gt;&lt;/a&gt;</translation>
    </message>
    <message>
        <source>需要帮助？打开在线教程</source>
        <translation>Need help? Open the online guide</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>TFormInputBox</name>
    <message>
        <source>输入</source>
        <translation>Input</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>TFormMsgBox</name>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>重试</source>
        <translation>Retry</translation>
    </message>
</context>
<context>
    <name>TFormProgress</name>
    <message>
        <source>进度</source>
        <translation>Progress</translation>
    </message>
    <message>
        <source>请稍后</source>
        <translation>Please wait</translation>
    </message>
</context>
<context>
    <name>TFormAbout</name>
    <message>
        <source>关于</source>
        <translation>About</translation>
    </message>
    <message>
        <source>&lt;a href="agreement" style="color: blue;"&gt;用户协议&lt;/a&gt;</source>
        <translation>&lt;a href="agreement" style="color: blue;"&gt;User agreement&lt;/a&gt;</translation>
    </message>
    <message>
        <source>用户协议</source>
        <translation>User agreement</translation>
    </message>
    <message>
        <source>&lt;a href="privacy" style="color: blue;"&gt;隐私条款&lt;/a&gt;</source>
        <translation>&lt;a href="privacy" style="color: blue;"&gt;Privacy terms&lt;/a&gt;</translation>
    </message>
    <message>
        <source>隐私条款</source>
        <translation>Privacy terms</translation>
    </message>
</context>
<context>
    <name>shell</name>
    <message>
        <source>远程连接工具</source>
        <translation>Remote Connection Tool</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>添加设备</source>
        <translation>Add device</translation>
    </message>
    <message>
        <source>打开日志目录</source>
        <translation>Open log folder</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>帮助</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>关于</source>
        <translation>About</translation>
    </message>
    <message>
        <source>打开管理页面</source>
        <translation>Open admin page</translation>
    </message>
    <message>
        <source>备注</source>
        <translation>Remark</translation>
    </message>
    <message>
        <source>编辑账号密码</source>
        <translation>Edit account and password</translation>
    </message>
    <message>
        <source>删除</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>删除 （请先停止服务）</source>
        <translation>Delete (stop the service first)</translation>
    </message>
    <message>
        <source>设备设置</source>
        <translation>Device settings</translation>
    </message>
    <message>
        <source>批量添加设备</source>
        <translation>Add devices in bulk</translation>
    </message>
    <message>
        <source>显示</source>
        <translation>Show</translation>
    </message>
    <message>
        <source>全部开始</source>
        <translation>Start all</translation>
    </message>
    <message>
        <source>全部停止</source>
        <translation>Stop all</translation>
    </message>
    <message>
        <source>云账号</source>
        <translation>Cloud account</translation>
    </message>
    <message>
        <source>IP</source>
        <translation>IP</translation>
    </message>
    <message>
        <source>延迟</source>
        <translation>Latency</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>State</translation>
    </message>
    <message>
        <source>本次流量</source>
        <translation>Traffic (this period)</translation>
    </message>
    <message>
        <source>设备总流量</source>
        <translation>Total traffic</translation>
    </message>
    <message>
        <source>版本</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>云客户端</source>
        <translation>Cloud client</translation>
    </message>
    <message>
        <source>连接方式</source>
        <translation>Connection</translation>
    </message>
    <message>
        <source>活跃连接</source>
        <translation>Active connections</translation>
    </message>
    <message>
        <source>开始</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>启动中..</source>
        <translation>Starting..</translation>
    </message>
    <message>
        <source>停止中...</source>
        <translation>Stopping...</translation>
    </message>
    <message>
        <source>未连接</source>
        <translation>Not connected</translation>
    </message>
    <message>
        <source>等待打印</source>
        <translation>Waiting for print</translation>
    </message>
    <message>
        <source>连接中...</source>
        <translation>Connecting...</translation>
    </message>
    <message>
        <source>休眠中</source>
        <translation>Sleeping</translation>
    </message>
    <message>
        <source>已停止</source>
        <translation>Stopped</translation>
    </message>
    <message>
        <source>已连接</source>
        <translation>Connected</translation>
    </message>
    <message>
        <source>连接盒子失败，DNS设置可能有问题</source>
        <translation>Cannot reach the box, the DNS settings may be wrong</translation>
    </message>
    <message>
        <source>网络故障，请检查电脑网络</source>
        <translation>Network failure, check the PC's network</translation>
    </message>
    <message>
        <source>连接盒子失败，可能已离线</source>
        <translation>Cannot reach the box, it may be offline</translation>
    </message>
    <message>
        <source>离线或账号错误</source>
        <translation>Offline or wrong account</translation>
    </message>
    <message>
        <source>账号或密码错误</source>
        <translation>Wrong account or password</translation>
    </message>
    <message>
        <source>该账号受限</source>
        <translation>This account is restricted</translation>
    </message>
    <message>
        <source>该账号不支持云</source>
        <translation>This account does not support the cloud</translation>
    </message>
    <message>
        <source>客户端版本过低，请升级客户端</source>
        <translation>The client is too old, please upgrade it</translation>
    </message>
    <message>
        <source>网络错误</source>
        <translation>Network error</translation>
    </message>
    <message>
        <source>云服务转发</source>
        <translation>Cloud relay</translation>
    </message>
    <message>
        <source>P2P直连</source>
        <translation>P2P direct</translation>
    </message>
    <message>
        <source>局域网直连</source>
        <translation>LAN direct</translation>
    </message>
    <message>
        <source>云服务转发(已禁用P2P)</source>
        <translation>Cloud relay (P2P disabled)</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>确定要退出吗</source>
        <translation>Do you really want to exit?</translation>
    </message>
    <message>
        <source>列表已存在该设备，无需重复添加</source>
        <translation>This device is already in the list</translation>
    </message>
    <message>
        <source>云服务连接失败，请检查电脑网络连接</source>
        <translation>Cannot reach the cloud service, check the PC's network connection</translation>
    </message>
    <message>
        <source>程序仍在托盘中运行，设备保持连接。右键单击托盘图标可退出。</source>
        <translation>The program keeps running in the tray and the devices stay connected. Right-click the tray icon to exit.</translation>
    </message>
    <message>
        <source>“停止”用于停止“开始”启动的设备；单个设备可双击其所在行启动或停止</source>
        <translation>"Stop" stops the devices "Start" started; double-click a device's row to start or stop it alone</translation>
    </message>
    <message>
        <source>连接策略:</source>
        <translation>Policy:</translation>
    </message>
    <message>
        <source>连接策略</source>
        <translation>Connect policy</translation>
    </message>
    <message>
        <source>保持连接（默认选择）</source>
        <translation>Keep connected (default)</translation>
    </message>
    <message>
        <source>自动连接（由打印控制）</source>
        <translation>Connect on demand (by printing)</translation>
    </message>
    <message>
        <source>账号或密码不能为空！</source>
        <translation>Account or password must not be empty!</translation>
    </message>
    <message>
        <source>添加服务器</source>
        <translation>Add server</translation>
    </message>
    <message>
        <source>编辑账号和密码</source>
        <translation>Edit account and password</translation>
    </message>
    <message>
        <source>请输入备注信息:</source>
        <translation>Enter the remark:</translation>
    </message>
    <message>
        <source>请稍后</source>
        <translation>Please wait</translation>
    </message>
    <message>
        <source>本机映射 IP：</source>
        <translation>Local IP:</translation>
    </message>
    <message>
        <source>本机映射 IP</source>
        <translation>Local IP</translation>
    </message>
    <message>
        <source>如 127.0.0.2</source>
        <translation>e.g. 127.0.0.2</translation>
    </message>
    <message>
        <source>空闲休眠（秒）：</source>
        <translation>Idle sleep (s):</translation>
    </message>
    <message>
        <source>空闲休眠（秒）</source>
        <translation>Idle sleep (s)</translation>
    </message>
    <message>
        <source>0 表示永不休眠</source>
        <translation>0 means never sleep</translation>
    </message>
    <message>
        <source>仅 keepalive 模式下生效：本地端口长时间无应用连接时，
断开云端连接进入休眠；下次本地有连接到来时自动唤醒。
填 0 表示永不休眠（保持原行为）。</source>
        <translation>Applies to keepalive devices only: when no program uses the local ports for this long,
the cloud connection is closed and the device sleeps; the next local connection wakes it.
0 means never sleep (the old behaviour).</translation>
    </message>
    <message>
        <source>保存</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>请填写本机映射 IP</source>
        <translation>Please enter the local IP</translation>
    </message>
    <message>
        <source>空闲休眠秒数必须是 0 或正整数</source>
        <translation>The idle time must be 0 or a positive whole number</translation>
    </message>
    <message>
        <source>无效IP</source>
        <translation>Invalid IP</translation>
    </message>
    <message>
        <source>云盒端口无效:%1，请检查云盒端口配置</source>
        <translation>Invalid box port: %1, check the box's port settings</translation>
    </message>
    <message>
        <source>端口被占用:%1</source>
        <translation>Port in use: %1</translation>
    </message>
    <message>
        <source>确定要删除 %1 吗?</source>
        <translation>Delete %1?</translation>
    </message>
    <message>
        <source>(压缩率: %1)</source>
        <translation>(compression: %1)</translation>
    </message>
    <message>
        <source>%1 台设备连接失败</source>
        <translation>%1 device(s) failing to connect</translation>
    </message>
    <message>
        <source>%1 / %2 台设备运行中</source>
        <translation>%1 / %2 device(s) running</translation>
    </message>
    <message>
        <source>没有设备</source>
        <translation>No devices</translation>
    </message>
    <message>
        <source>所有设备均已停止</source>
        <translation>All devices stopped</translation>
    </message>
    <message>
        <source>已添加 %1 个设备，跳过 %2 行：</source>
        <translation>Added %1 device(s), skipped %2 line(s):</translation>
    </message>
    <message>
        <source>已添加 %1 个设备</source>
        <translation>Added %1 device(s)</translation>
    </message>
    <message>
        <source>第 %1 行 %2：%3</source>
        <translation>Line %1 %2: %3</translation>
    </message>
    <message>
        <source>缺少密码</source>
        <translation>no password</translation>
    </message>
    <message>
        <source>账号重复</source>
        <translation>duplicate account</translation>
    </message>
    <message>
        <source>格式错误</source>
        <translation>bad format</translation>
    </message>
    <message>
        <source>没有可用的本机地址</source>
        <translation>no free local address</translation>
    </message>
    <message>
        <source>错误: %1</source>
        <translation>Error: %1</translation>
    </message>
    <message>
        <source>已超出最大连接数(%1)</source>
        <translation>Too many connections (%1)</translation>
    </message>
    <message>
        <source>云盒 %1 掉线，请检查云盒网络连接</source>
        <translation>Box %1 is offline, check the box's network connection</translation>
    </message>
    <message>
        <source>端口占用，请检查是否有进程占用该端口：%1</source>
        <translation>Port in use, check whether a program is using port %1</translation>
    </message>
    <message>
        <source>%1 已被使用，请切换另一个有效IP</source>
        <translation>%1 is already in use, choose another valid IP</translation>
    </message>
    <message>
        <source>0.0.0.0, localhost, 127.0.0.1 相互冲突，只能存在一个，请使用其他IP</source>
        <translation>0.0.0.0, localhost and 127.0.0.1 conflict with each other, only one can be used; choose another IP</translation>
    </message>
    <message>
        <source>检测到新版本 %1，请通过系统的软件包管理器更新。</source>
        <translation>A new version %1 is available; update it with your system's package manager.</translation>
    </message>
    <message>
        <source>检测到新版本, 是否更新？</source>
        <translation>A new version is available. Update now?</translation>
    </message>
    <message>
        <source>更新失败，请稍后重试，或进入下载站重新下载</source>
        <translation>The update failed. Try again later, or download it again from the download site</translation>
    </message>
    <message>
        <source>配置文件无法读取，设备列表为空：</source>
        <translation>The configuration file cannot be read; the device list is empty:</translation>
    </message>
    <message>
        <source>请修复该文件后重新加载；在此之前不会写入该文件。</source>
        <translation>Repair the file and reload it; until then the file is not written.</translation>
    </message>
    <message>
        <source>无法打开日志目录：%1</source>
        <translation>Cannot open the log folder: %1</translation>
    </message>
    <message>
        <source>无法打开管理页面：%1</source>
        <translation>Cannot open the admin page: %1</translation>
    </message>
</context>
</TS>
