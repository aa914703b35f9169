-- First contents of the console's database: the menus, every permission code
-- that routes demand, and an administrator role holding all of them.
--
-- With the user variable @admin_password_digest set to the MD5 digest of a
-- password (lower-case hexadecimal), the first administrator account "admin"
-- is added as well and granted the administrator role:
--   { echo "SET @admin_password_digest = '<digest>';"; cat db/seed.sql; } | mariadb korvane
-- Loading the file again adds only what is missing.
SET NAMES utf8mb4;

-- Menus (type 1) and permissions (type 2). meta holds the front end's settings.
INSERT IGNORE INTO t_resource (id, pid, type, status, code, name, weight, meta, create_time, creator_id, creator, update_time, modifier_id, modifier) VALUES
  (1, 0, 1, 1, 'sys', '系统管理', 10, '{"icon":"Setting","routeName":"Sys"}', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (2, 1, 1, 1, 'account', '账号管理', 1, '{"icon":"User","routeName":"AccountList"}', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (3, 2, 2, 1, 'account:saveRoles', '分配角色', 1, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (4, 1, 1, 1, 'role', '角色管理', 2, '{"icon":"Avatar","routeName":"RoleList"}', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (5, 4, 2, 1, 'role:save', '保存角色', 1, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (6, 4, 2, 1, 'role:del', '删除角色', 2, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (7, 4, 2, 1, 'role:saveResources', '分配资源', 3, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (8, 1, 1, 1, 'resource', '资源管理', 3, '{"icon":"Menu","routeName":"ResourceList"}', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (9, 8, 2, 1, 'resource:add', '保存资源', 1, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (10, 8, 2, 1, 'resource:changeStatus', '启用禁用', 2, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (11, 8, 2, 1, 'resource:delete', '删除资源', 3, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (20, 0, 1, 1, 'machine', '机器管理', 20, '{"icon":"Monitor","routeName":"Machine"}', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (21, 20, 1, 1, 'machines', '机器列表', 1, '{"icon":"Monitor","routeName":"MachineList"}', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (22, 21, 2, 1, 'machine:terminal', '终端', 1, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (23, 21, 2, 1, 'machine:file:add', '添加文件配置', 2, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (24, 21, 2, 1, 'machine:file:del', '删除文件配置', 3, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (25, 21, 2, 1, 'machine:file:write', '写文件', 4, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (26, 21, 2, 1, 'machine:file:upload', '上传文件', 5, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (27, 21, 2, 1, 'machine:file:rm', '删除文件', 6, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (28, 21, 2, 1, 'machine:script:save', '保存脚本', 7, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (29, 21, 2, 1, 'machine:script:del', '删除脚本', 8, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (30, 21, 2, 1, 'machine:script:run', '执行脚本', 9, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (40, 0, 1, 1, 'db', '数据库', 30, '{"icon":"Coin","routeName":"Db"}', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (41, 40, 1, 1, 'db-query', 'SQL查询', 1, '{"icon":"Search","routeName":"DbQuery"}', NOW(6), 0, 'admin', NOW(6), 0, 'admin');

-- Managing accounts, removing machines and registering databases.
INSERT IGNORE INTO t_resource (id, pid, type, status, code, name, weight, meta, create_time, creator_id, creator, update_time, modifier_id, modifier) VALUES
  (12, 2, 2, 1, 'account:add', '添加账号', 2, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (13, 2, 2, 1, 'account:changeStatus', '启用禁用账号', 3, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (14, 2, 2, 1, 'account:resetPassword', '重置密码', 4, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (31, 21, 2, 1, 'machine:del', '删除机器', 10, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (42, 40, 2, 1, 'db:save', '保存数据库', 2, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (43, 40, 2, 1, 'db:del', '删除数据库', 3, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (44, 40, 2, 1, 'db:query', '控制台查询', 4, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (45, 40, 2, 1, 'db:export', '导出查询结果', 5, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (46, 40, 2, 1, 'db:savedQuery', '保存查询语句', 6, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin');

-- Managing files below an entry (a directory's download as a tar.gz too), and
-- accepting a machine's new host key.
INSERT IGNORE INTO t_resource (id, pid, type, status, code, name, weight, meta, create_time, creator_id, creator, update_time, modifier_id, modifier) VALUES
  (36, 21, 2, 1, 'machine:file:mkdir', '新建文件夹', 11, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (37, 21, 2, 1, 'machine:file:rename', '重命名或移动文件', 12, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (38, 21, 2, 1, 'machine:file:chmod', '修改文件权限', 13, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (39, 21, 2, 1, 'machine:file:rmtree', '删除文件夹及其内容', 14, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (50, 21, 2, 1, 'machine:hostkey:reset', '接受新的主机密钥', 15, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (51, 21, 2, 1, 'machine:file:tar', '打包下载文件夹', 16, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin');

-- Removing another account's second factor.
INSERT IGNORE INTO t_resource (id, pid, type, status, code, name, weight, meta, create_time, creator_id, creator, update_time, modifier_id, modifier) VALUES
  (15, 2, 2, 1, 'account:resetTotp', '重置两步验证', 5, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin');

-- Running a stored script on many machines at once.
INSERT IGNORE INTO t_resource (id, pid, type, status, code, name, weight, meta, create_time, creator_id, creator, update_time, modifier_id, modifier) VALUES
  (32, 21, 2, 1, 'machine:script:fanout', '多机执行脚本', 11, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin');
-- The audit pages: recorded terminals and the stored operation log.
INSERT IGNORE INTO t_resource (id, pid, type, status, code, name, weight, meta, create_time, creator_id, creator, update_time, modifier_id, modifier) VALUES
  (60, 0, 1, 1, 'audit', '审计', 40, '{"icon":"Document","routeName":"Audit"}', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (61, 60, 1, 1, 'oplog', '操作日志', 2, '{"icon":"List","routeName":"OpLogList"}', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (62, 61, 2, 1, 'log:list', '查看操作日志', 1, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (63, 60, 1, 1, 'terminal-sessions', '会话记录', 1, '{"icon":"VideoPlay","routeName":"TerminalSessions"}', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (64, 63, 2, 1, 'terminal:session:list', '查看会话记录', 1, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (65, 63, 2, 1, 'terminal:session:play', '回放会话', 2, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (66, 63, 2, 1, 'terminal:session:watch', '观看会话', 3, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin'),
  (67, 63, 2, 1, 'terminal:session:kill', '结束会话', 4, 'null', NOW(6), 0, 'admin', NOW(6), 0, 'admin');

-- The administrator role (id 1) holds every resource.
INSERT IGNORE INTO t_role (id, status, name, remark, create_time, creator_id, creator, update_time, modifier_id, modifier) VALUES
  (1, 1, '超级管理员', '拥有全部菜单和权限', NOW(6), 0, 'admin', NOW(6), 0, 'admin');

INSERT INTO t_role_resource (role_id, resource_id, create_time, creator_id, creator)
SELECT 1, r.id, NOW(6), 0, 'admin' FROM t_resource r
WHERE NOT EXISTS (SELECT 1 FROM t_role_resource rr WHERE rr.role_id = 1 AND rr.resource_id = r.id)
ORDER BY r.id;

-- The first administrator, when a password digest was given.
INSERT INTO t_account (username, password, status, create_time, creator_id, creator, update_time, modifier_id, modifier)
SELECT 'admin', @admin_password_digest, 1, NOW(6), 0, 'admin', NOW(6), 0, 'admin' FROM DUAL
WHERE @admin_password_digest IS NOT NULL AND NOT EXISTS (SELECT 1 FROM t_account WHERE username = 'admin');

INSERT INTO t_account_role (account_id, role_id, create_time, creator_id, creator)
SELECT a.id, 1, NOW(6), 0, 'admin' FROM t_account a
WHERE @admin_password_digest IS NOT NULL AND a.username = 'admin'
  AND NOT EXISTS (SELECT 1 FROM t_account_role ar WHERE ar.account_id = a.id AND ar.role_id = 1);
