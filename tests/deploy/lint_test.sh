#!/usr/bin/env bash
# deploy/ansible as a site's CI would check it: yamllint, ansible-lint with the
# production profile, a syntax check of both playbooks and of every task file
# of the role (the Windows ones too, which no PC here can run), and run-site's
# shell.
#   lint_test.sh SOURCE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$1/deploy/ansible"
export LC_ALL=C.UTF-8 ANSIBLE_NOCOLOR=1 NO_COLOR=1 ANSIBLE_ROLES_PATH="$PWD/roles"
yamllint --strict .
yamllint --strict -c .yamllint "$here/syntax.yml"
ansible-lint --offline
ansible-playbook -i localhost, --syntax-check site.yml site-report.yml "$here/syntax.yml"
bash -n run-site
echo "deploy/ansible: lint and syntax passed"
